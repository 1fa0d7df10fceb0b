/*
 * Builds the text of messages, hex dumps and JSON, and holds the one failure a command reports.
 * Messages go straight to standard error, while the dump and JSON functions only return strings
 * for the caller to print. Complain both prints and records; the record stays in g_failure until
 * TakeFailure empties it.
 */
#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace spitool {

void Message(const std::string& text) {
  std::fprintf(stderr, "spitool: %s\n", text.c_str());
}

namespace {
std::optional<Failure> g_failure;
}  // namespace

int Complain(const std::string& text, int status) {
  Message(text);
  RecordFailure(std::nullopt, text, "");
  return status;
}

void RecordFailure(std::optional<int> code, const std::string& message, const std::string& step) {
  // Later failures are dropped, so the report names the first one and not its consequences.
  if (!g_failure) g_failure = Failure{code, message, step};
}

std::optional<Failure> TakeFailure() {
  auto failure = std::move(g_failure);
  // A moved-from optional still holds a value; without the reset, RecordFailure would keep
  // ignoring new failures.
  g_failure.reset();
  return failure;
}

std::string JsonFailure(const Failure& failure) {
  return std::string("{\"code\":") + (failure.code ? std::to_string(*failure.code) : "null") +
         ",\"message\":" + JsonString(failure.message) + ",\"step\":" + JsonString(failure.step) +
         "}";
}

void Info(bool quiet, const std::string& text) {
  if (!quiet) Message(text);
}

std::string Words(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " word" : " words");
}

namespace {
constexpr std::size_t kWordsPerLine = 8;

void AppendLine(std::string& out, std::uint32_t address, const std::uint16_t* words,
                std::size_t count) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X:", static_cast<unsigned>(address));
  out += text;
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, " %04X", words[i]);
    out += text;
  }
  out += '\n';
}
}  // namespace

std::string HexDumpText::Add(const std::uint16_t* words, std::size_t count) {
  // Words left from the last call come first. Adding 3 words and then 10 makes 13: one line of 8
  // goes out, address_ moves on by 8, and 5 words wait.
  pending_.insert(pending_.end(), words, words + count);
  std::string out;
  std::size_t used = 0;
  for (; pending_.size() - used >= kWordsPerLine; used += kWordsPerLine) {
    AppendLine(out, address_, pending_.data() + used, kWordsPerLine);
    address_ += kWordsPerLine;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

std::string HexDumpText::Finish() {
  std::string out;
  // Add leaves at most seven words pending, so one line is enough; with none pending the result is
  // empty.
  if (!pending_.empty()) AppendLine(out, address_, pending_.data(), pending_.size());
  address_ += static_cast<std::uint32_t>(pending_.size());
  pending_.clear();
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes would be negative and pass for control characters; as
    // unsigned they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonNumber(double value) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(value)) return "null";
  char text[64];
  // Whole values drop the fraction: 1000 gives "1000", 262.5 gives "262.500000".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.6f", value);
  }
  return text;
}

std::string JsonWordArray(const std::vector<std::uint16_t>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(words[i]);
  }
  return out + "]";
}

}  // namespace spitool
