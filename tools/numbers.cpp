/*
 * Turns user text into numbers, reporting bad input as an empty optional rather than an exception,
 * and formats words as hexadecimal.
 */
#include "numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace spitool {

std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max) {
  unsigned base = 10;
  // A bare "0x" is too short for this branch; it is read as decimal and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * base + digit;
    // Checked at each digit, so the 64-bit value cannot wrap. With max 65535, "65536" passes at
    // 6553 and fails on its last digit.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint16_t> ParseWord(std::string_view text) {
  auto value = ParseNumber(text, 0xFFFF);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<double> ParseReal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // "1e999" fails by its error code, "12x" by ending early, and "inf", which from_chars accepts,
  // by isfinite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string Hex4(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

}  // namespace spitool
