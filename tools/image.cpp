/*
 * Converts memory images between file content and segments of 16-bit words, in four formats: raw
 * words of either byte order, Intel HEX and S-records. ParseImage hands raw content to ParseRaw,
 * which makes a single segment; the two record parsers walk the lines, check each record and put
 * its bytes into a ByteMap, which joins them into segments once the whole text has been accepted.
 * FormatImage goes the other way for one segment at a time. Record formats count addresses in
 * bytes and segments in words, so addresses are doubled or halved between them. Parsers report
 * failure by returning false with a message in `error`.
 */
#include "image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace spitool {
namespace {

constexpr std::uint32_t kMemoryWords = 0x10000;
// 0x20000 bytes: word W occupies byte addresses 2W (its low byte) and 2W + 1 (its high byte).
constexpr std::uint32_t kMemoryBytes = 2 * kMemoryWords;
// Data bytes per record the writers put in one line: eight words.
constexpr std::uint32_t kRecordBytes = 16;

// `digits` is a minimum width, padded with zeros: Hex(0x1A, 4) gives "0x001A", while a larger
// value takes the digits it needs. Even eight digits fit the buffer with the prefix and the
// terminator.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The bytes of a text image as the records give them, with the line that
// gave each byte, so that conflicts and half words name their line.
class ByteMap {
 public:
  // `offset`: bytes added to every address (twice a word offset).
  explicit ByteMap(std::int64_t offset = 0)
      : value_(kMemoryBytes), line_(kMemoryBytes, 0), offset_(offset) {}

  // Stores one byte at its address after the offset. The message on failure carries no line number
  // of its own; the parsers put it in front with AtLine.
  bool Put(std::uint64_t given, std::uint8_t byte, std::size_t line, std::string& error) {
    // Signed arithmetic lets a negative offset take an address below zero, where it is caught
    // instead of wrapping. With a word offset of -0x10, offset_ is -0x20, so given address 0x10
    // becomes -0x10 and is refused as below the memory.
    const std::int64_t moved = static_cast<std::int64_t>(given) + offset_;
    if (moved < 0 || moved >= static_cast<std::int64_t>(kMemoryBytes)) {
      error = "data at byte address " + Hex(static_cast<std::uint32_t>(given), 5) +
              (offset_ != 0 ? " (word " + Hex(static_cast<std::uint32_t>(given / 2), 4) +
                                  " moved by the offset)"
                            : "") +
              " lies " + (moved < 0 ? "below" : "beyond") +
              " the chip's memory (byte addresses 0x00000 to 0x1FFFF, words 0x0000 to 0xFFFF)";
      return false;
    }
    const auto address = static_cast<std::uint64_t>(moved);
    const auto at = static_cast<std::size_t>(address);
    // Repeating a byte with the same value is accepted; only a different value is a conflict.
    // Lines are numbered from 1, so a zero in line_ can stand for an address not given yet.
    if (line_[at] != 0 && value_[at] != byte) {
      error = "byte address " + Hex(static_cast<std::uint32_t>(at), 5) +
              " is given another value on line " + std::to_string(line_[at]);
      return false;
    }
    value_[at] = byte;
    line_[at] = line;
    return true;
  }

  // Whole words into segments; a word with one byte given is an error.
  bool ToImage(Image& image, std::string& error) const {
    // Scans the memory in ascending order, so segments come out sorted, without overlap and with a
    // gap between neighbours, whatever the order of the records. Bytes 0 to 3 and 8 to 9 become a
    // segment of two words at 0 and one of a single word at 4. When a half word ends the scan, the
    // image keeps the segments found up to there, so a caller must not use it after false.
    image.segments.clear();
    bool open = false;
    for (std::uint32_t word = 0; word < kMemoryWords; ++word) {
      const std::size_t low = 2 * word, high = low + 1;
      const bool have_low = line_[low] != 0, have_high = line_[high] != 0;
      // Exactly one of the two bytes was given. No filler is assumed for the other, since the
      // word's value would then be invented.
      if (have_low != have_high) {
        const std::size_t given = have_low ? low : high;
        error = "line " + std::to_string(line_[given]) + ": byte address " +
                Hex(static_cast<std::uint32_t>(given), 5) + " gives half of word " + Hex(word, 4) +
                "; its byte at " + Hex(static_cast<std::uint32_t>(have_low ? high : low), 5) +
                " is missing";
        return false;
      }
      if (!have_low) {
        open = false;
        continue;
      }
      // The first given word after a gap starts a segment; the words that follow directly are
      // appended to it until the next gap clears `open`.
      if (!open) image.segments.push_back({word, {}});
      open = true;
      image.segments.back().words.push_back(
          static_cast<std::uint16_t>(value_[low] | (value_[high] << 8)));
    }
    if (image.segments.empty()) {
      error = "no data records";
      return false;
    }
    return true;
  }

 private:
  // Meaningful only where line_ at the same index is not 0; a stored zero byte looks the same as
  // one not given.
  std::vector<std::uint8_t> value_;
  std::vector<std::size_t> line_;  // 0: not given
  std::int64_t offset_;
};

// Returns -1 for anything but a hex digit, so callers test for a negative result before combining
// digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a record's hex digits (after its leading ':' or 'Sn').
bool HexBytes(std::string_view text, std::vector<std::uint8_t>& bytes, std::string& error) {
  bytes.clear();
  // Checked before the loop, which reads text[i + 1] without a test of its own. An empty text
  // passes and yields no bytes, so the parsers check the record's size themselves.
  if (text.size() % 2 != 0) {
    error = "odd number of hex digits";
    return false;
  }
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) {
      const auto bad = static_cast<unsigned char>(high < 0 ? text[i] : text[i + 1]);
      if (bad >= 0x21 && bad < 0x7F) {
        error = std::string("'") + static_cast<char>(bad) + "' is not a hex digit";
      } else {
        // A control character or a byte of a wider character is named, not
        // copied into the message.
        error = "byte " + Hex(bad, 2) + (bad == ' ' ? " (a blank)" : "") + " is not a hex digit";
      }
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

// A UTF-8 byte-order mark, as some editors put at the start of a text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Calls `line_fn(number, text)` for each line without its line break and
// trailing blanks; stops at the first false. A line ends in LF, CR LF or a
// CR alone; a byte-order mark before the first line is no part of it.
template <typename LineFn>
bool ForEachLine(std::string_view content, LineFn line_fn) {
  // The mark is taken off here because the first line would otherwise not begin with ':' or 'S'
  // and would be refused.
  if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    content.remove_prefix(kByteOrderMark.size());
  }
  std::size_t number = 0;
  // Blank lines are counted and passed on too, so that numbers agree with what an editor shows. A
  // last line without a line break is still delivered, and a break at the very end adds no empty
  // line.
  while (!content.empty()) {
    const auto end = content.find_first_of("\r\n");
    std::string_view line = content.substr(0, end);
    std::size_t used = end == std::string_view::npos ? content.size() : end + 1;
    // CR LF is consumed as one break. Taken as two, it would yield an empty line after each real
    // one and double the line numbers.
    if (end != std::string_view::npos && content[end] == '\r' && end + 1 < content.size() &&
        content[end + 1] == '\n') {
      ++used;
    }
    content.remove_prefix(used);
    ++number;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (!line_fn(number, line)) return false;
  }
  return true;
}

std::string AtLine(std::size_t line, const std::string& text) {
  return "line " + std::to_string(line) + ": " + text;
}

// A record's bytes are its data count, two offset bytes, the type, the data and a checksum.
// Address records (types 02 and 04) set `base` for the data records after them, so the order of
// lines matters. The image is written only by ToImage at the end, after every record has passed.
bool ParseIntelHex(std::string_view content, std::int64_t word_offset, Image& image,
                   std::string& error) {
  ByteMap bytes(2 * word_offset);
  std::uint64_t base = 0;
  bool segmented = false;  // the base is a type-02 segment's: offsets wrap within it
  bool ended = false;
  std::vector<std::uint8_t> record;
  const bool ok = ForEachLine(content, [&](std::size_t line, std::string_view text) {
    // Tested before `ended`, so blank lines after the end-of-file record are allowed.
    if (text.empty()) return true;
    if (ended) {
      error = AtLine(line, "data after the end-of-file record");
      return false;
    }
    if (text[0] != ':') {
      error = AtLine(line, "a record begins with ':'");
      return false;
    }
    std::string why;
    if (!HexBytes(text.substr(1), record, why)) {
      error = AtLine(line, why);
      return false;
    }
    // Five bytes are the record without data: count, offset, type and checksum. The size test
    // comes first, since record[0] does not exist in an empty record.
    if (record.size() < 5 || record.size() != 5u + record[0]) {
      error = AtLine(line, "the record's length does not match its byte count");
      return false;
    }
    unsigned sum = 0;
    for (auto byte : record) sum += byte;
    // The checksum makes the sum of all the bytes zero modulo 256. For 00 00 00 01 the sum is 1,
    // so 0xFF is expected; the outer mask turns 0x100 into 0 when the other bytes already sum to
    // zero.
    if ((sum & 0xFF) != 0) {
      const unsigned expected = (0x100 - ((sum - record.back()) & 0xFF)) & 0xFF;
      error = AtLine(
          line, "bad checksum " + Hex(record.back(), 2) + " (expected " + Hex(expected, 2) + ")");
      return false;
    }
    const std::uint32_t count = record[0];
    const std::uint32_t offset = static_cast<std::uint32_t>(record[1] << 8 | record[2]);
    const std::uint8_t type = record[3];
    const std::uint8_t* data = record.data() + 4;
    switch (type) {
      case 0x00:  // data
        // With base 0x10000 and offset 0xFFFF, the second byte goes to 0x10000 under a segment
        // base, as the offset wraps, but to 0x20000 under a linear one, which Put refuses unless
        // the word offset moves it back into the memory.
        for (std::uint32_t i = 0; i < count; ++i) {
          const std::uint64_t at =
              segmented ? base + ((offset + i) & 0xFFFFu) : base + offset + std::uint64_t{i};
          if (!bytes.Put(at, data[i], line, why)) {
            error = AtLine(line, why);
            return false;
          }
        }
        return true;
      case 0x01:  // end of file
        ended = true;
        return true;
      case 0x02:  // extended segment address
      case 0x04:  // extended linear address
        if (count != 2) {
          error = AtLine(line, "an address record holds two bytes");
          return false;
        }
        // A segment counts in units of 16 bytes, a linear address gives the upper 16 bits: 0x1000
        // in type 02 and 0x0001 in type 04 both set the base to 0x10000.
        base = static_cast<std::uint64_t>(data[0] << 8 | data[1]) << (type == 0x02 ? 4 : 16);
        segmented = type == 0x02;
        return true;
      case 0x03:  // start segment address
      case 0x05:  // start linear address: where a processor would start; not memory
        return true;
      default:
        error = AtLine(line, "unknown record type " + Hex(type, 2));
        return false;
    }
  });
  if (!ok) return false;
  // Records that are each correct do not show that the file is whole; only the end record does, so
  // its absence is an error.
  if (!ended) {
    error = "no end-of-file record (:00000001FF); the file may be cut short";
    return false;
  }
  return bytes.ToImage(image, error);
}

// Each S-record carries its full address, so unlike Intel HEX no base is kept between lines. What
// is kept is the number of data records, to compare with a count record, and whether the file has
// come to a proper end.
bool ParseSRecord(std::string_view content, std::int64_t word_offset, Image& image,
                  std::string& error) {
  ByteMap bytes(2 * word_offset);
  bool ended = false;
  std::uint32_t data_records = 0;
  bool counted_last = false;  // the last record so far is a count that matched
  std::vector<std::uint8_t> record;
  const bool ok = ForEachLine(content, [&](std::size_t line, std::string_view text) {
    if (text.empty()) return true;
    if (ended) {
      error = AtLine(line, "data after the termination record");
      return false;
    }
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] < '0' || text[1] > '9') {
      error = AtLine(line, "a record begins with S and its type digit");
      return false;
    }
    const int type = text[1] - '0';
    // Cleared by every record that is not blank, so a count record stands in for the termination
    // only when no other record follows it.
    counted_last = false;
    std::string why;
    if (!HexBytes(text.substr(2), record, why)) {
      error = AtLine(line, why);
      return false;
    }
    // The count byte covers the address, data and checksum but not itself, hence the 1 added to
    // it.
    if (record.size() < 2 || record.size() != 1u + record[0]) {
      error = AtLine(line, "the record's length does not match its byte count");
      return false;
    }
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < record.size(); ++i) sum += record[i];
    // The checksum is the complement of the sum's low byte, with the checksum itself left out of
    // the sum. In S9030000FC the sum is 03 and its complement FC.
    const unsigned expected = ~sum & 0xFF;
    if (record.back() != expected) {
      error = AtLine(
          line, "bad checksum " + Hex(record.back(), 2) + " (expected " + Hex(expected, 2) + ")");
      return false;
    }
    // Address bytes by type digit, S0 to S9. The entry for S4 only keeps the index aligned; that
    // type is refused before the table is read.
    static constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    if (type == 4) {
      error = AtLine(line, "S4 is not a record type");
      return false;
    }
    const std::size_t address_bytes = static_cast<std::size_t>(kAddressBytes[type]);
    // Count byte, address and checksum must all be there. This also keeps `count` below from
    // wrapping under zero.
    if (record.size() < 2 + address_bytes) {
      error = AtLine(line, "the record is too short for its address");
      return false;
    }
    std::uint64_t address = 0;
    for (std::size_t i = 0; i < address_bytes; ++i) address = address << 8 | record[1 + i];
    const std::uint8_t* data = record.data() + 1 + address_bytes;
    const std::size_t count = record.size() - 2 - address_bytes;
    switch (type) {
      case 0:  // header: a name or comment, not memory
        return true;
      case 1:
      case 2:
      case 3:
        ++data_records;
        for (std::size_t i = 0; i < count; ++i) {
          if (!bytes.Put(address + i, data[i], line, why)) {
            error = AtLine(line, why);
            return false;
          }
        }
        return true;
      case 5:
      case 6:  // the number of data records so far
        // For S5 and S6 the address field holds the count. Data records without any data bytes
        // count as well.
        if (address != data_records) {
          error = AtLine(line, "the count record says " + std::to_string(address) +
                                   " data records, the file has " + std::to_string(data_records));
          return false;
        }
        counted_last = true;
        return true;
      default:  // 7, 8, 9: termination, with a start address that is not memory
        ended = true;
        return true;
    }
  });
  if (!ok) return false;
  if (!ended && !counted_last) {
    error =
        "no termination record (S7, S8 or S9) and no count record (S5 or S6) at the end; "
        "the file may be cut short";
    return false;
  }
  return bytes.ToImage(image, error);
}

// Checks everything before touching `image`, so on failure the image stays as it was; on success
// its earlier segments are replaced by the one read here.
bool ParseRaw(std::string_view content, bool big_endian, std::uint32_t address, Image& image,
              std::string& error) {
  if (content.empty()) {
    error = "empty file";
    return false;
  }
  if (content.size() % 2 != 0) {
    error = "odd number of bytes (" + std::to_string(content.size()) +
            "); a raw image holds 16-bit words, two bytes each";
    return false;
  }
  const std::size_t count = content.size() / 2;
  // The first test guards the second, whose subtraction would wrap for an address past the end. At
  // address 0xFFFF one word fits and two are refused.
  if (address >= kMemoryWords || count > kMemoryWords - address) {
    error = std::to_string(count) + " words do not fit from " + Hex(address, 4) +
            " to the end of memory (" +
            std::to_string(kMemoryWords - std::min(address, kMemoryWords)) + " words)";
    return false;
  }
  Segment segment{address, std::vector<std::uint16_t>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    const auto first = static_cast<unsigned char>(content[2 * i]);
    const auto second = static_cast<unsigned char>(content[2 * i + 1]);
    // The bytes 12 34 give 0x1234 in big-endian order and 0x3412 in little-endian. They are read
    // as unsigned char above, or a byte from 0x80 up could spread its sign into the other half.
    segment.words[i] =
        static_cast<std::uint16_t>(big_endian ? (first << 8 | second) : (second << 8 | first));
  }
  image.segments = {std::move(segment)};
  return true;
}

void AppendHexByte(std::string& out, unsigned byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[(byte >> 4) & 0xF];
  out += kDigits[byte & 0xF];
}

// The segment's bytes in file order: each word low byte first.
std::vector<std::uint8_t> LittleEndianBytes(const Segment& segment) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 * segment.words.size());
  for (auto word : segment.words) {
    bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  return bytes;
}

// `offset` must fit 16 bits and `count` 8, since the digits written hold no more. Type 04 with
// data 00 01 sums to 7 and gives ":020000040001F9".
std::string IntelHexRecord(std::uint8_t type, std::uint32_t offset, const std::uint8_t* data,
                           std::size_t count) {
  std::string line = ":";
  unsigned sum = static_cast<unsigned>(count) + (offset >> 8) + (offset & 0xFF) + type;
  AppendHexByte(line, static_cast<unsigned>(count));
  AppendHexByte(line, offset >> 8);
  AppendHexByte(line, offset & 0xFF);
  AppendHexByte(line, type);
  for (std::size_t i = 0; i < count; ++i) {
    AppendHexByte(line, data[i]);
    sum += data[i];
  }
  AppendHexByte(line, (0x100 - (sum & 0xFF)) & 0xFF);
  return line + "\n";
}

std::string FormatIntelHex(const Segment& segment) {
  const auto bytes = LittleEndianBytes(segment);
  std::string out;
  // Starts at zero like the base in ParseIntelHex, so a segment wholly below byte address 0x10000
  // needs no type 04 record.
  std::uint32_t upper = 0;  // the linear address's upper half that the reader assumes
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t address = 2 * segment.address + static_cast<std::uint32_t>(done);
    if (address >> 16 != upper) {
      upper = address >> 16;
      const std::uint8_t high[2] = {static_cast<std::uint8_t>(upper >> 8),
                                    static_cast<std::uint8_t>(upper & 0xFF)};
      out += IntelHexRecord(0x04, 0, high, 2);
    }
    // A record never crosses a 64 KiB boundary, where the offset would wrap.
    const std::size_t room = 0x10000 - (address & 0xFFFF);
    // Ten words from word 0x7FFC start at byte 0xFFF8: the first record takes the 8 bytes up to
    // the boundary, then a type 04 record sets the upper half to 1 and a second data record takes
    // the other 12.
    const std::size_t count = std::min({std::size_t{kRecordBytes}, bytes.size() - done, room});
    out += IntelHexRecord(0x00, address & 0xFFFF, bytes.data() + done, count);
    done += count;
  }
  return out + ":00000001FF\n";
}

// Also builds the records without data, where `data` may be null because `count` is 0. For S5,
// `address` is the record count: three records give "S5030003F9".
std::string SRecord(int type, std::uint32_t address, std::size_t address_bytes,
                    const std::uint8_t* data, std::size_t count) {
  std::string line = "S";
  line += static_cast<char>('0' + type);
  // The length counts the address, the data and the one checksum byte, and is itself part of the
  // sum.
  const unsigned length = static_cast<unsigned>(address_bytes + count + 1);
  unsigned sum = length;
  AppendHexByte(line, length);
  // Highest address byte first. The test comes before the decrement, because an unsigned index
  // can't go below zero to end the loop.
  for (std::size_t i = address_bytes; i-- > 0;) {
    const unsigned byte = (address >> (8 * i)) & 0xFF;
    AppendHexByte(line, byte);
    sum += byte;
  }
  for (std::size_t i = 0; i < count; ++i) {
    AppendHexByte(line, data[i]);
    sum += data[i];
  }
  AppendHexByte(line, ~sum & 0xFF);
  return line + "\n";
}

std::string FormatSRecord(const Segment& segment) {
  const auto bytes = LittleEndianBytes(segment);
  const std::uint32_t first = 2 * segment.address;
  // S1 records address 64 KiB; the upper half of the memory needs S2.
  const bool wide = first + bytes.size() > 0x10000;
  // One address width serves the whole file, chosen by the segment's end: a segment whose last
  // byte is at 0xFFFF still gets S1 records closed by S9, one byte address further means S2 and
  // S8.
  const std::size_t address_bytes = wide ? 3 : 2;
  std::string out = SRecord(0, 0, 2, nullptr, 0);
  std::uint32_t records = 0;
  for (std::size_t done = 0; done < bytes.size(); done += kRecordBytes) {
    const std::size_t count = std::min(std::size_t{kRecordBytes}, bytes.size() - done);
    out += SRecord(wide ? 2 : 1, first + static_cast<std::uint32_t>(done), address_bytes,
                   bytes.data() + done, count);
    ++records;
  }
  // A full memory makes 0x20000 / 16 = 8192 data records, so the count fits the two bytes of S5.
  // ParseSRecord compares it with its own count.
  out += SRecord(5, records, 2, nullptr, 0);
  return out + SRecord(wide ? 8 : 9, 0, address_bytes, nullptr, 0);
}

}  // namespace

std::optional<ImageFormat> FormatByName(std::string_view name) {
  const std::string lower = LowerCase(name);
  if (lower == "raw") return ImageFormat::kRaw;
  if (lower == "raw-be") return ImageFormat::kRawBigEndian;
  if (lower == "ihex") return ImageFormat::kIntelHex;
  if (lower == "srec") return ImageFormat::kSRecord;
  return std::nullopt;
}

// Gives the names that FormatByName accepts; the two must be changed together.
const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kRaw:
      return "raw";
    case ImageFormat::kRawBigEndian:
      return "raw-be";
    case ImageFormat::kIntelHex:
      return "ihex";
    case ImageFormat::kSRecord:
      return "srec";
  }
  return "raw";
}

// Looks only at the last path component, so a dot in a directory name is no extension, and neither
// is a leading dot: ".hex" gives nothing. No extension selects the big-endian raw format.
std::optional<ImageFormat> FormatByExtension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string extension = LowerCase(name.substr(dot + 1));
  if (extension == "bin") return ImageFormat::kRaw;
  if (extension == "hex" || extension == "ihex" || extension == "ihx") {
    return ImageFormat::kIntelHex;
  }
  if (extension == "srec" || extension == "s19" || extension == "s28" || extension == "s37" ||
      extension == "mot") {
    return ImageFormat::kSRecord;
  }
  return std::nullopt;
}

// Judges by the shape of the first kLinesLookedAt lines that are not blank. Checksums and lengths
// are not verified, so a match does not mean that ParseImage will accept the content.
TextLook LookForTextRecords(std::string_view content) {
  auto all_hex = [](std::string_view digits) {
    if (digits.size() % 2 != 0) return false;
    for (char c : digits) {
      if (HexDigit(c) < 0) return false;
    }
    return true;
  };
  // The shortest records: ":00000001FF" and "S9030000FC".
  auto kind = [&](std::string_view line) -> std::optional<ImageFormat> {
    // The length is tested first, so the characters indexed after it exist.
    if (line.size() >= 11 && line[0] == ':' && all_hex(line.substr(1))) {
      return ImageFormat::kIntelHex;
    }
    if (line.size() >= 10 && (line[0] == 'S' || line[0] == 's') && line[1] >= '0' &&
        line[1] <= '9' && all_hex(line.substr(2))) {
      return ImageFormat::kSRecord;
    }
    return std::nullopt;
  };
  TextLook look;
  std::size_t looked = 0, records = 0;
  ForEachLine(content, [&](std::size_t number, std::string_view line) {
    // Leading blanks are skipped for this look only; the parsers want ':' or 'S' as a line's first
    // character.
    std::size_t first = 0;
    while (first < line.size() && std::isspace(static_cast<unsigned char>(line[first]))) ++first;
    line.remove_prefix(first);
    if (line.empty()) return true;
    ++looked;
    if (const auto format = kind(line)) {
      if (records == 0) {
        look.format = format;
        look.first_record_line = number;
      } else if (*format != *look.format) {
        look.mixed = true;
      }
      ++records;
    } else {
      look.mixed = look.mixed || records > 0 || looked > 1;
    }
    return looked < kLinesLookedAt;
  });
  // Without a single record the result is empty, whatever was noted in `mixed`: ordinary text or
  // binary data is not a mixture.
  if (records == 0) return {};
  // Also catches other lines ahead of the first record: one title line and two records give looked
  // 3 and records 2, hence mixed.
  look.mixed = look.mixed || records != looked;
  return look;
}

bool HoldsAddresses(ImageFormat format) {
  return format == ImageFormat::kIntelHex || format == ImageFormat::kSRecord;
}

// Counts the words present; gaps between segments add nothing.
std::size_t Image::WordCount() const {
  std::size_t count = 0;
  for (const auto& segment : segments) count += segment.words.size();
  return count;
}

// `raw_address` is a word address used by the raw formats alone; `offset`, in words and possibly
// negative, applies to the record formats alone.
bool ParseImage(std::string_view content, ImageFormat format, std::uint32_t raw_address,
                Image& image, std::string& error, std::int64_t offset) {
  switch (format) {
    case ImageFormat::kRaw:
    case ImageFormat::kRawBigEndian:
      return ParseRaw(content, format == ImageFormat::kRawBigEndian, raw_address, image, error);
    case ImageFormat::kIntelHex:
      return ParseIntelHex(content, offset, image, error);
    case ImageFormat::kSRecord:
      return ParseSRecord(content, offset, image, error);
  }
  return false;
}

std::string FormatImage(const Segment& segment, ImageFormat format) {
  switch (format) {
    case ImageFormat::kIntelHex:
      return FormatIntelHex(segment);
    case ImageFormat::kSRecord:
      return FormatSRecord(segment);
    case ImageFormat::kRaw:
    case ImageFormat::kRawBigEndian:
      break;
  }
  // Raw output holds just the words, so the segment's address is lost and has to be given again as
  // `raw_address` when the content is parsed.
  std::string out;
  out.reserve(2 * segment.words.size());
  const bool big_endian = format == ImageFormat::kRawBigEndian;
  for (auto word : segment.words) {
    const char low = static_cast<char>(word & 0xFF), high = static_cast<char>(word >> 8);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  }
  return out;
}

}  // namespace spitool
