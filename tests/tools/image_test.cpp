// The image formats on their own: each one written and read back, the known
// byte layout of a word, and the faults of a damaged or impossible file,
// each named with its line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ihex_record.h"
#include "image.h"

namespace spitool {
namespace {

using lodera::test::Ihex;

constexpr ImageFormat kFormats[] = {ImageFormat::kRaw, ImageFormat::kRawBigEndian,
                                    ImageFormat::kIntelHex, ImageFormat::kSRecord};

// Makes each word depend on its own address, so data that comes back shifted or swapped does not
// compare equal. Word 0 is 0x5A5A and word 1 is 0x9E37 ^ 0x5A5A = 0xC46D. The multiplier is odd,
// so all 0x10000 words of a full memory differ.
Segment Pattern(std::uint32_t address, std::size_t count) {
  Segment segment{address, std::vector<std::uint16_t>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    segment.words[i] = static_cast<std::uint16_t>((address + i) * 0x9E37 ^ 0x5A5A);
  }
  return segment;
}

const std::string kEnd = ":00000001FF\n";

// The 17-word case covers words 0x7FF8 to 0x8008, which are bytes 0xFFF0 to 0x10011, so the
// address record has to appear in the middle of a run.
TEST(ImageTest, EveryFormatReadsBackWhatItWrote) {
  // One word at each end, a run across the 64 KiB byte boundary (where Intel
  // HEX needs an address record and S-records a wider address), and the
  // whole memory.
  const Segment cases[] = {Pattern(0x0000, 1), Pattern(0xFFFF, 1), Pattern(0x7FF8, 17),
                           Pattern(0x0000, 0x10000), Pattern(0x1234, 3)};
  for (ImageFormat format : kFormats) {
    for (const auto& segment : cases) {
      SCOPED_TRACE(std::string(FormatName(format)) + " at " + std::to_string(segment.address) +
                   ", " + std::to_string(segment.words.size()) + " words");
      const std::string content = FormatImage(segment, format);
      Image image;
      std::string error;
      // The raw formats hold no address, so the reader is told where the data starts; the text
      // formats must recover the same address from their records.
      ASSERT_TRUE(ParseImage(content, format, segment.address, image, error)) << error;
      // A run must come back as one segment even where an address record splits it in the file.
      // ASSERT stops here on a mismatch, before segments[0] is used.
      ASSERT_EQ(image.segments.size(), 1u);
      EXPECT_EQ(image.segments[0].address, segment.address);
      EXPECT_TRUE(image.segments[0].words == segment.words);
    }
  }
}

TEST(ImageTest, AWordIsTwoBytesAtTwiceItsAddressLowByteFirst) {
  const Segment word{0x1234, {0xBEEF}};
  EXPECT_EQ(FormatImage(word, ImageFormat::kRaw), "\xEF\xBE");
  EXPECT_EQ(FormatImage(word, ImageFormat::kRawBigEndian), "\xBE\xEF");
  // Word 0x1234 lies at byte 2 * 0x1234 = 0x2468. The record reads: 02 data bytes, offset 2468,
  // type 00, data EF BE, checksum C5.
  EXPECT_EQ(FormatImage(word, ImageFormat::kIntelHex), ":02246800EFBEC5\n" + kEnd);
  // The S1 count 05 includes two address bytes, two data bytes and the checksum. The checksum is
  // the complement of the sum's low byte: 0x05 + 0x24 + 0x68 + 0xEF + 0xBE = 0x23E, and ~0x3E
  // gives C1. The S5 line states that there is one data record.
  EXPECT_EQ(FormatImage(word, ImageFormat::kSRecord),
            "S0030000FC\nS1052468EFBEC1\nS5030001FB\nS9030000FC\n");
  // Above word 0x7FFF the byte addresses need more than 16 bits.
  const Segment high{0x8000, {0x0102}};
  // Word 0x8000 is byte 0x10000. The type 04 record supplies the upper half 0001, and the data
  // record then starts again at offset 0000.
  EXPECT_EQ(FormatImage(high, ImageFormat::kIntelHex),
            ":020000040001F9\n:0200000002"
            "01FB\n" +
                kEnd);
  // The three-byte address 010000 calls for an S2 record with count 06, and the termination record
  // changes from S9 to the matching S8.
  EXPECT_EQ(FormatImage(high, ImageFormat::kSRecord),
            "S0030000FC\nS20601000002"
            "01F5\nS5030001FB\nS804000000FB\n");
}

TEST(ImageTest, TextImagesMayBeSparseAndUseEitherAddressRecord) {
  // Two runs, lines ending in CR LF, an extended segment address (0x1000 *
  // 16 = byte 0x10000, word 0x8000) and a start address record.
  const std::string content = Ihex(0x00, 0x0000, {0x01, 0x00, 0x02, 0x00}) + "\r\n" +
                              Ihex(0x02, 0, {0x10, 0x00}) + Ihex(0x00, 0x0010, {0xAA, 0xBB}) +
                              Ihex(0x05, 0, {0, 0, 0, 0}) + "\n" + kEnd;
  Image image;
  std::string error;
  // The additional line breaks after complete records form blank lines, which the reader has to
  // skip.
  ASSERT_TRUE(ParseImage(content, ImageFormat::kIntelHex, 0, image, error)) << error;
  ASSERT_EQ(image.segments.size(), 2u);
  EXPECT_EQ(image.segments[0].address, 0u);
  EXPECT_TRUE(image.segments[0].words == (std::vector<std::uint16_t>{1, 2}));
  // Offset 0x0010 is added to the base 0x10000, giving byte 0x10010 and so word 0x8008. Its bytes
  // AA BB form 0xBBAA, low byte first.
  EXPECT_EQ(image.segments[1].address, 0x8008u);
  EXPECT_TRUE(image.segments[1].words == (std::vector<std::uint16_t>{0xBBAA}));
  EXPECT_EQ(image.WordCount(), 3u);
}

TEST(ImageTest, DamagedOrImpossibleFilesAreRefusedWithTheirLine) {
  struct Case {
    ImageFormat format;
    std::string content;
    std::string error;  // the start of the message
  };
  const std::string word = Ihex(0x00, 0x2468, {0xEF, 0xBE});
  const Case cases[] = {
      {ImageFormat::kIntelHex, ":02246800EFBEC6\n" + kEnd,
       "line 1: bad checksum 0xC6 (expected 0xC5)"},
      {ImageFormat::kIntelHex, word, "no end-of-file record"},
      {ImageFormat::kIntelHex, word + "02246800EFBEC5\n" + kEnd,
       "line 2: a record begins with ':'"},
      {ImageFormat::kIntelHex, ":02246800EFBG\n" + kEnd, "line 1: 'G' is not a hex digit"},
      {ImageFormat::kIntelHex, ":02246800EFBEC\n" + kEnd, "line 1: odd number of hex digits"},
      {ImageFormat::kIntelHex, ":03246800EFBEC4\n" + kEnd, "line 1: the record's length does not"},
      {ImageFormat::kIntelHex, Ihex(0, 0x2468, {0xEF}) + kEnd,
       "line 1: byte address 0x02468 gives half of word 0x1234; its byte at 0x02469 is missing"},
      {ImageFormat::kIntelHex, Ihex(0x04, 0, {0x00, 0x02}) + Ihex(0, 0, {1, 2}) + kEnd,
       "line 2: data at byte address 0x20000 lies beyond the chip's memory"},
      {ImageFormat::kIntelHex, Ihex(0, 0xFFFE, {1, 2, 3, 4}) + kEnd,
       ""},  // runs into word 0x8000: fine
      {ImageFormat::kIntelHex, word + kEnd + word, "line 3: data after the end-of-file record"},
      {ImageFormat::kIntelHex, word + Ihex(0, 0x2468, {0xEF, 0x00}) + kEnd,
       "line 2: byte address 0x02469 is given another value on line 1"},
      {ImageFormat::kIntelHex, word + word + kEnd, ""},  // the same bytes twice: fine
      {ImageFormat::kIntelHex, Ihex(0x06, 0, {}) + kEnd, "line 1: unknown record type 0x06"},
      {ImageFormat::kIntelHex, kEnd, "no data records"},
      {ImageFormat::kSRecord, "S1052468EFBEC2\nS9030000FC\n",
       "line 1: bad checksum 0xC2 (expected 0xC1)"},
      {ImageFormat::kSRecord, "S1052468EFBEC1\n", "no termination record"},
      {ImageFormat::kSRecord, "S1052468EFBEC1\nS5030002FA\nS9030000FC\n",
       "line 2: the count record says 2 data records, the file has 1"},
      {ImageFormat::kSRecord, "S4030000FC\n", "line 1: S4 is not a record type"},
      {ImageFormat::kSRecord, "X1052468EFBEC1\n", "line 1: a record begins with S"},
      {ImageFormat::kSRecord, "S9030000FC\nS1052468EFBEC1\n", "line 2: data after the termination"},
      // Lines that end in a CR alone, and a byte-order mark, as editors
      // write them.
      {ImageFormat::kIntelHex, ":02246800EFBEC5\r:00000001FF\r", ""},
      {ImageFormat::kIntelHex, "\xEF\xBB\xBF" + word + kEnd, ""},
      {ImageFormat::kSRecord, "\xEF\xBB\xBFS1052468EFBEC1\rS9030000FC\r", ""},
      // A stray control character is named, not copied into the message.
      {ImageFormat::kIntelHex,
       ":02246800EF\x01"
       "EC5\n" +
           kEnd,
       "line 1: byte 0x01 is not a hex digit"},
      // A segment's offsets wrap within its 64 KiB: 0xFFFF then 0x0000.
      {ImageFormat::kIntelHex, Ihex(0x02, 0, {0x10, 0x00}) + Ihex(0, 0xFFFF, {1, 2, 3}) + kEnd,
       "line 2: byte address 0x1FFFF gives half of word 0xFFFF"},
      {ImageFormat::kRaw, "abc", "odd number of bytes (3)"},
      {ImageFormat::kRaw, "", "empty file"},
      {ImageFormat::kRawBigEndian, "abcd",
       "2 words do not fit from 0xFFFF to the end of memory (1 words)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FormatName(c.format)) + ": " + c.content);
    Image image;
    std::string error;
    const std::uint32_t raw_address = c.format == ImageFormat::kRawBigEndian ? 0xFFFF : 0;
    const bool ok = ParseImage(c.content, c.format, raw_address, image, error);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << error;
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
  }
}

TEST(ImageTest, TypeTwoSegmentsWrapWithinTheirSixtyFourKiB) {
  // Segment 0x1000 (byte 0x10000): offset 0xFFFE holds four bytes, the last
  // two wrap to byte 0x10000, not 0x20000 past the memory.
  const std::string content =
      Ihex(0x02, 0, {0x10, 0x00}) + Ihex(0x00, 0xFFFE, {0x01, 0x02, 0x03, 0x04}) + kEnd;
  Image image;
  std::string error;
  ASSERT_TRUE(ParseImage(content, ImageFormat::kIntelHex, 0, image, error)) << error;
  ASSERT_EQ(image.segments.size(), 2u);
  EXPECT_EQ(image.segments[0].address, 0x8000u);
  EXPECT_TRUE(image.segments[0].words == (std::vector<std::uint16_t>{0x0403}));
  EXPECT_EQ(image.segments[1].address, 0xFFFFu);
  EXPECT_TRUE(image.segments[1].words == (std::vector<std::uint16_t>{0x0201}));
}

TEST(ImageTest, TextRecordsAreSeenPastBlankLinesAndAMark) {
  struct Case {
    std::string content;
    std::optional<ImageFormat> format;
    bool mixed;
  };
  const std::string record = ":02246800EFBEC5\n";
  const Case cases[] = {
      {record + kEnd, ImageFormat::kIntelHex, false},
      {"\n\n" + record + kEnd, ImageFormat::kIntelHex, false},  // blank lines first
      {"\xEF\xBB\xBF" + record + kEnd, ImageFormat::kIntelHex, false},
      {" \r\n\t\r\n" + record, ImageFormat::kIntelHex, false},
      {"S1052468EFBEC1\rS9030000FC\r", ImageFormat::kSRecord, false},
      {"notes\n" + record + kEnd, ImageFormat::kIntelHex, true},
      {record + "S9030000FC\n", ImageFormat::kIntelHex, true},
      {std::string("\x01\x02\x03\x04"), std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const TextLook look = LookForTextRecords(c.content);
    EXPECT_EQ(look.format, c.format);
    if (c.format) {
      EXPECT_EQ(look.mixed, c.mixed);
    }
  }
}

// Names are matched without regard to case, and they are separate from extensions: "hex" is no
// format name, although a file ending in .HEX is Intel HEX.
TEST(ImageTest, FormatsByNameAndByExtension) {
  EXPECT_EQ(FormatByName("ihex"), ImageFormat::kIntelHex);
  EXPECT_EQ(FormatByName("RAW-BE"), ImageFormat::kRawBigEndian);
  EXPECT_EQ(FormatByName("hex"), std::nullopt);
  // Only the last path component counts, so the dot in "dir.hex/a" gives no extension. A leading
  // dot, as in ".hex", starts a file name rather than an extension.
  const std::pair<const char*, std::optional<ImageFormat>> extensions[] = {
      {"a.bin", ImageFormat::kRaw},
      {"dir.x/A.HEX", ImageFormat::kIntelHex},
      {"a.ihex", ImageFormat::kIntelHex},
      {"a.srec", ImageFormat::kSRecord},
      {"a.s19", ImageFormat::kSRecord},
      {"a.dat", std::nullopt},
      {"dir.hex/a", std::nullopt},
      {".hex", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& [path, format] : extensions) EXPECT_EQ(FormatByExtension(path), format) << path;
}

}  // namespace
}  // namespace spitool
