#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace spitool {

void Message(const std::string& text) {
  std::fprintf(stderr, "spitool: %s\n", text.c_str());
}

int Complain(const std::string& text, int status) {
  Message(text);
  return status;
}

void Info(bool quiet, const std::string& text) {
  if (!quiet) Message(text);
}

std::string Words(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " word" : " words");
}

void PrintHexDump(std::uint32_t address, const std::vector<std::uint16_t>& words) {
  constexpr std::size_t kPerLine = 8;
  for (std::size_t i = 0; i < words.size(); i += kPerLine) {
    std::printf("%04X:", static_cast<unsigned>(address + i));
    for (std::size_t j = i; j < std::min(words.size(), i + kPerLine); ++j) {
      std::printf(" %04X", words[j]);
    }
    std::printf("\n");
  }
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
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
  if (!std::isfinite(value)) return "null";
  char text[64];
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
