// spitool's two kinds of output, kept apart so that pipes and scripts work:
// data (words, variable values, JSON) on standard output, and every message
// for people (errors, notes, progress, summaries) on standard error, each
// line prefixed "spitool: ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spitool {

// Exit statuses, as scripts expect them.
constexpr int kExitFailure = 1;        // the adapter or the chip said no; a difference; a lost file
constexpr int kExitUsage = 2;          // found before anything was sent to the adapter
constexpr int kExitInterrupted = 130;  // Ctrl-C, as a shell reports a process ended by SIGINT
constexpr int kExitBrokenPipe = 141;   // the reader went away, as a shell reports SIGPIPE

// "spitool: TEXT" on standard error.
void Message(const std::string& text);
// Message, then `status` (for `return Complain(...)`).
int Complain(const std::string& text, int status = kExitFailure);
// A message that --quiet suppresses.
void Info(bool quiet, const std::string& text);

// "1 word", "3 words".
std::string Words(std::size_t count);

// Eight words a line, each line led by its address: "FFF6: 0001 0002 ...".
// Words are added as they arrive; each Add gives the lines it completed.
class HexDumpText {
 public:
  explicit HexDumpText(std::uint32_t address) : address_(address) {}
  std::string Add(const std::uint16_t* words, std::size_t count);
  std::string Finish();  // the last, shorter line

 private:
  std::uint32_t address_;  // of the first word not yet on a line
  std::vector<std::uint16_t> pending_;
};

// The failure a command ends with, for --json: the library's code (none for
// spitool's own checks), its message, and the step that failed.
struct Failure {
  std::optional<int> code;
  std::string message;
  std::string step;
};
// Keeps the first failure since the last TakeFailure; Complain records one.
void RecordFailure(std::optional<int> code, const std::string& message, const std::string& step);
std::optional<Failure> TakeFailure();
// {"code":516,"message":"...","step":"..."}
std::string JsonFailure(const Failure& failure);

// JSON text pieces; the commands compose their documents from them.
std::string JsonString(std::string_view text);
std::string JsonNumber(double value);
std::string JsonWordArray(const std::vector<std::uint16_t>& words);

}  // namespace spitool
