// Checks of the arguments that several subcommands take: addresses, word
// counts, words and image formats. Each prints what is wrong (exit status 2
// follows) and returns nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image.h"

namespace spitool {

constexpr std::uint32_t kMemoryWords = 0x10000;

std::optional<std::uint32_t> AddressArgument(const std::string& text);
// A word count that keeps the range from `address` within the memory.
std::optional<std::uint32_t> CountArgument(const std::string& text, std::uint32_t address);
std::optional<std::vector<std::uint16_t>> WordArguments(const std::vector<std::string>& texts);
// --format: empty gives "not chosen" (the file's extension decides).
bool FormatArgument(const std::string& text, std::optional<ImageFormat>& format);
// The image to write or compare: `path` in `format`, placed at `address`
// when it holds no addresses of its own (raw), which must then be given.
std::optional<Image> ImageArgument(const std::string& path, std::optional<ImageFormat> format,
                                   const std::string& address, const char* command);

// "0x4000", or "0x4000 to 0x4FFF" for more than one word.
std::string RangeText(std::uint32_t address, std::size_t count);

}  // namespace spitool
