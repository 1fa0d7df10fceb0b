/*
 * Shows how far a transfer has come, as a redrawn bar or as occasional lines, and closes it with a
 * summary. Update limits its own output by the time since last_draw_, so callers may report after
 * every chunk. bar_open_ records that the cursor stands on an unfinished bar line; Abandon ends
 * that line, and Finish, the destructor and callers with a message to print rely on it.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace spitool {

ProgressStyle ChooseProgressStyle(std::FILE* stream, bool quiet) {
  if (quiet) return ProgressStyle::Quiet;
  return isatty(fileno(stream)) ? ProgressStyle::Bar : ProgressStyle::Lines;
}

Progress::Progress(std::string label, std::uint32_t total_words, ProgressStyle style,
                   std::FILE* out)
    : label_(std::move(label)),
      total_(total_words),
      style_(style),
      out_(out),
      start_(Clock::now()),
      last_draw_(start_) {}

Progress::~Progress() {
  Abandon();
}

double Progress::Elapsed() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

std::string Progress::FormatRate(double words_per_second) {
  char text[32];
  if (words_per_second >= 1e6) {
    std::snprintf(text, sizeof text, "%.2fM words/s", words_per_second / 1e6);
  } else if (words_per_second >= 1e3) {
    std::snprintf(text, sizeof text, "%.1fk words/s", words_per_second / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f words/s", words_per_second);
  }
  return text;
}

std::string Progress::FormatDuration(double seconds) {
  // The negated test also catches NaN. The cap prints as 5999:59.
  if (!(seconds >= 0) || seconds > 359999) seconds = 359999;
  // Rounded before the split, so 59.6 seconds gives "1:00" and not "0:60".
  const long total = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

// Needs done no larger than total_, since the unsigned difference below would wrap. For 16384 of
// 65536 words after 0.2 s, the bar has 7 of 30 marks, the rate is 81.9k words/s and the 0.6 s left
// shows as "0:01".
void Progress::DrawBar(std::uint32_t done, bool force) {
  const auto now = Clock::now();
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  const double elapsed = Elapsed();
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(done) / total_;
  const double rate = elapsed > 0 ? done / elapsed : 0.0;
  const double left = rate > 0 ? (total_ - done) / rate : 0.0;
  constexpr int kWidth = 30;
  const int filled = std::clamp(static_cast<int>(fraction * kWidth), 0, kWidth);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  // The carriage return draws over the old bar, and the closing escape sequence erases what a
  // longer one left behind.
  std::fprintf(out_, "\r%s [%s] %3d%%  %u/%u words  %s  %s left\x1b[K", label_.c_str(), bar.c_str(),
               static_cast<int>(fraction * 100), done, total_, FormatRate(rate).c_str(),
               FormatDuration(left).c_str());
  std::fflush(out_);
  bar_open_ = true;
}

void Progress::Update(std::uint32_t done_words) {
  switch (style_) {
    case ProgressStyle::Quiet:
      return;
    case ProgressStyle::Bar:
      DrawBar(done_words, false);
      return;
    case ProgressStyle::Lines: {
      const auto now = Clock::now();
      // The last update is left to the summary. This also returns when total_ is zero, before the
      // percentage divides by it.
      if (now - last_draw_ < std::chrono::seconds(1) || done_words >= total_) return;
      last_draw_ = now;
      const double elapsed = Elapsed();
      const double rate = elapsed > 0 ? done_words / elapsed : 0.0;
      const double left = rate > 0 ? (total_ - done_words) / rate : 0.0;
      std::fprintf(out_, "spitool: %s: %u of %u words (%d%%), %s, %s left\n", label_.c_str(),
                   done_words, total_, static_cast<int>(100.0 * done_words / total_),
                   FormatRate(rate).c_str(), FormatDuration(left).c_str());
      std::fflush(out_);
      return;
    }
  }
}

void Progress::Finish(const std::string& extra) {
  if (finished_ || style_ == ProgressStyle::Quiet) {
    finished_ = true;
    return;
  }
  // Forced, because the time limit could otherwise leave the bar short of 100%.
  if (style_ == ProgressStyle::Bar) DrawBar(total_, true);
  Abandon();
  finished_ = true;
  const double elapsed = Elapsed();
  const double rate = elapsed > 0 ? total_ / elapsed : 0.0;
  std::fprintf(out_, "spitool: %s: %u words in %.2f s, %s%s\n", label_.c_str(), total_, elapsed,
               FormatRate(rate).c_str(), extra.c_str());
  std::fflush(out_);
}

void Progress::Abandon() {
  // Repeated calls add no blank lines, and an Update after this opens a new bar below the message.
  if (bar_open_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    bar_open_ = false;
  }
}

}  // namespace spitool
