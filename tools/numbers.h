// Numbers as spitool's users write them, shared by every subcommand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spitool {

// "0x..." / "0X..." is hexadecimal, anything else decimal; a leading zero is
// not octal, so "0100" is one hundred. The whole text must be a number no
// larger than `max`. Returns nothing when it is not.
std::optional<std::uint32_t> ParseNumber(std::string_view text, std::uint32_t max);

// A 16-bit word as a user writes it: decimal or 0x-hexadecimal.
std::optional<std::uint16_t> ParseWord(std::string_view text);

// A finite decimal number such as "1000", "262.5" or "1e3"; the whole text
// must be the number (no blanks, no sign other than a leading minus).
std::optional<double> ParseReal(std::string_view text);

// "0x1234".
std::string Hex4(std::uint32_t value);

}  // namespace spitool
