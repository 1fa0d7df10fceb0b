// Checks of the arguments that several subcommands take: addresses, word
// counts, words and image formats. Each prints what is wrong (exit status 2
// follows) and returns nothing.
#pragma once

#include <cstddef>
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
// The format of `path`: `chosen` (--format) when given, else by extension,
// else raw.
ImageFormat ResolveFormat(const std::string& path, std::optional<ImageFormat> chosen);

// Reads and parses a whole image file ("-": standard input), of at most
// kMostImageBytes (kMostRawBytes raw). A raw image is placed at
// `raw_address`. A file read as raw only because its name says nothing,
// whose first line is an Intel HEX or S-record line, is refused with a hint
// to --format. On failure `error` names the file and says why.
constexpr std::size_t kMostRawBytes = 2 * kMemoryWords;
constexpr std::size_t kMostImageBytes = 16 * 1024 * 1024;
bool LoadImage(const std::string& path, std::optional<ImageFormat> chosen,
               std::uint32_t raw_address, Image& image, std::string& error,
               std::int64_t offset = 0);

// What write and verify take: the image in `path`, placed at `address`
// when it holds no addresses of its own (raw), which must then be given;
// with --offset, an addressed image is moved by that many words (down when
// negative, for an image linked at a high base); with
// --fill, the gaps between its runs are filled with that word.
struct ImageRequest {
  std::string path;
  std::optional<ImageFormat> format;
  std::string address;
  std::string offset;  // empty: none
  std::string fill;    // empty: none
  const char* command = "";
};
std::optional<Image> ImageArgument(const ImageRequest& request);

// "0x4000", or "0x4000 to 0x4FFF" for more than one word.
std::string RangeText(std::uint32_t address, std::size_t count);

}  // namespace spitool
