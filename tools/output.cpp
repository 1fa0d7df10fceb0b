#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "files.h"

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

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`; 0
// when it is not one (a stray byte, an overlong form, a surrogate, past
// U+10FFFF, or cut short).
std::size_t Utf8Sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

// A JSON document is UTF-8. Texts of the system's encoding are converted
// (files.h); a byte that is still no part of a UTF-8 character (a POSIX file
// name may hold any byte) is escaped as \udcXX, the lone surrogate that
// Python's file-name decoding gives it, so that the name can be had back.
std::string JsonString(std::string_view local) {
  const std::string converted = LocalToUtf8(local);
  std::string_view text = converted;
  std::string out = "\"";
  while (!text.empty()) {
    const std::size_t length = Utf8Sequence(text);
    if (length == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\udc%02x", static_cast<unsigned char>(text[0]));
      out += escaped;
      text.remove_prefix(1);
      continue;
    }
    if (length > 1) {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    const char c = text[0];
    text.remove_prefix(1);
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
