// Memory images in the file formats people keep them in. The chip's memory
// is 65,536 16-bit words; every format stores it as a stream of bytes, two per
// word:
//
//   raw       the words one after another, little-endian, no addresses
//   raw-be    the same, big-endian
//   ihex      Intel HEX records
//   srec      Motorola S-records
//
// Intel HEX and S-records carry byte addresses: the byte address of a word is
// its word address times two, and each word is stored low byte first, exactly
// as if the raw little-endian file had been converted by a general-purpose
// converter. Word 0x1234 holding 0xBEEF is byte 0xEF at 0x2468 and byte 0xBE
// at 0x2469.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spitool {

enum class ImageFormat { kRaw, kRawBigEndian, kIntelHex, kSRecord };

// "raw", "raw-be", "ihex", "srec".
std::optional<ImageFormat> FormatByName(std::string_view name);
const char* FormatName(ImageFormat format);
// By the file's extension, any letter case: .bin (raw), .hex, .ihex and
// .ihx (ihex), .srec, .s19, .s28, .s37 and .mot (srec); nothing for other
// names.
std::optional<ImageFormat> FormatByExtension(std::string_view path);
// What the content's first lines that are not blank (after a byte-order
// mark) look like: Intel HEX or S-record lines, all of them or some. A raw
// image with such lines is almost surely a text image under a name that does
// not say so.
constexpr std::size_t kLinesLookedAt = 8;
struct TextLook {
  std::optional<ImageFormat> format;  // the first record's; nothing: no record
  bool mixed = false;                 // not every line looked at is a record of that format
  std::size_t first_record_line = 0;
};
TextLook LookForTextRecords(std::string_view content);
// Whether the format stores the addresses of its words.
bool HoldsAddresses(ImageFormat format);

// A run of consecutive words at a word address.
struct Segment {
  std::uint32_t address = 0;
  std::vector<std::uint16_t> words;
};

// An image's words in increasing address order; segments neither touch nor
// overlap (words that follow one another form one segment).
struct Image {
  std::vector<Segment> segments;
  std::size_t WordCount() const;
};

// Parses the whole content of an image file. A raw image becomes one segment
// at `raw_address`. Every word must lie in the chip's memory, a text format's
// every record must be well formed and its checksum right, and each word must
// be given whole (both bytes). On failure `error` says why; for the text
// formats it begins with "line N: ". An S-record file may end with its count
// record (S5 or S6) instead of a termination record, as converters write it
// when no start address is given; the count must match. A text format's
// words are moved by `offset` words (negative: down) before they are
// placed, so that an image linked above the memory can be loaded.
bool ParseImage(std::string_view content, ImageFormat format, std::uint32_t raw_address,
                Image& image, std::string& error, std::int64_t offset = 0);

// The file content of one run of words at a word address.
std::string FormatImage(const Segment& segment, ImageFormat format);

}  // namespace spitool
