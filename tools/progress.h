// Progress of a long transfer on standard error: a bar with rate and time
// left when standard error is a terminal, a plain line every second when it is
// not (logs, pipes), nothing when quiet. A summary line closes every transfer
// that showed progress. The lines are messages like any other of spitool's,
// prefixed "spitool: "; the bar, redrawn in place, is not.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace spitool {

enum class ProgressStyle { Bar, Lines, Quiet };

// Bar when `stream` is a terminal, else Lines; Quiet when `quiet`.
ProgressStyle ChooseProgressStyle(std::FILE* stream, bool quiet);

class Progress {
 public:
  // `columns`: the terminal's width, which the bar fits into (0: unknown,
  // taken as 80).
  Progress(std::string label, std::uint32_t total_words, ProgressStyle style,
           std::FILE* out = stderr, int columns = 0);
  ~Progress();  // ends an open bar line, so that later messages start on their own line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(std::uint32_t done_words);
  // Prints the summary ("spitool: dump: 65536 words in 0.81 s, 80.9k words/s"),
  // with `extra` at its end (", 2 retries").
  void Finish(const std::string& extra = {});
  // Ends the bar line without a summary, before an error message.
  void Abandon();
  // Erases the bar, so that other output (data on the same terminal) gets
  // the line; the next update draws it again.
  void Clear();

  // The bar's line for `done` words, at most `columns` - 1 characters wide.
  static std::string BarText(const std::string& label, std::uint32_t done, std::uint32_t total,
                             double rate, double left, int columns);

  // "80.9k words/s", "512 words/s".
  static std::string FormatRate(double words_per_second);
  // "0:07", "12:03".
  static std::string FormatDuration(double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  double Elapsed() const;
  void DrawBar(std::uint32_t done, bool force);

  std::string label_;
  std::uint32_t total_;
  ProgressStyle style_;
  std::FILE* out_;
  int columns_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool bar_open_ = false;
  bool finished_ = false;
};

}  // namespace spitool
