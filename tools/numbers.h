// Number and word-file handling shared by spitool's subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spitool {

// "0x..." / "0X..." is hexadecimal, anything else decimal; a leading zero is
// not octal, so "0100" is one hundred. The whole text must be a number no
// larger than `max`. Returns nothing when it is not.
std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max);

// A 16-bit word as a user writes it: decimal or 0x-hexadecimal.
std::optional<std::uint16_t> ParseWord(std::string_view text);

// Files of 16-bit words, little-endian, as dump writes and write/verify read.
// On failure `error` says why (with the file name).
bool ReadWordFile(const std::string& path, std::vector<std::uint16_t>& words, std::string& error);
bool WriteWordFile(const std::string& path, const std::vector<std::uint16_t>& words,
                   std::string& error);

// "0x1234".
std::string Hex4(std::uint32_t value);

}  // namespace spitool
