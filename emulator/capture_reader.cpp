// The capture file's reader and the decoding of its packets. The names of
// the pieces are those of the Wireshark dissector (lodera.lua).
#include "capture_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "device/byte_order.h"
#include "device/capture_format.h"
#include "device/opcodes.h"

namespace lodera::capture {
namespace {

using bytes::GetBe16;
using bytes::GetBe32;
using bytes::GetLe16;
using bytes::GetLe32;

// What a packet block needs from the interface it names: the link type decides whether the packet
// is read at all, and the units turn its timestamp into nanoseconds. The defaults hold when the
// interface block carries no resolution option.
struct Interface {
  std::uint16_t link_type = 0;
  std::uint64_t units_per_second = 1000000;  // if_tsresol; microseconds by default
};

// The timestamp in nanoseconds, from the interface's units.
std::uint64_t ToNanoseconds(std::uint64_t units, std::uint64_t per_second) {
  // Nanosecond stamps pass through unchanged. Otherwise whole seconds and the remainder are scaled
  // apart, because multiplying the full count by 1000000000 first would overflow 64 bits for a
  // present-day microsecond time. For example 1500000 units at 1000000 per second give 1 *
  // 1000000000 + 500000 * 1000000000 / 1000000 = 1500000000.
  if (per_second == 1000000000u) return units;
  return units / per_second * 1000000000u + units % per_second * 1000000000u / per_second;
}

// Turns the resolution byte into units per second: the top bit selects base 2 instead of 10, and
// the low seven bits are the exponent. So 6 gives 1000000 and 0x8A gives 2^10 = 1024. The result
// is at least 1, which ToNanoseconds relies on when it divides.
std::uint64_t Resolution(std::uint8_t tsresol) {
  std::uint64_t per_second = 1;
  const unsigned exponent = tsresol & 0x7F;
  const unsigned base = (tsresol & 0x80) != 0 ? 2 : 10;
  // Stopping once the value reaches 2^60 keeps a large exponent from wrapping to a wrong value or
  // to zero; the last multiplication by ten can reach 10^19, which still fits.
  for (unsigned i = 0; i < exponent && per_second < (1ull << 60); ++i) per_second *= base;
  return per_second;
}

// The options of a block from `at` to `end`; calls `visit(code, value, length)`.
template <class Visit>
void Options(const std::uint8_t* begin, const std::uint8_t* end, Visit visit) {
  const std::size_t size = static_cast<std::size_t>(end - begin);
  std::size_t at = 0;
  // The loop keeps at <= size, so the unsigned difference cannot wrap; four bytes are the code and
  // length that precede each value.
  while (size - at >= 4) {
    const std::uint16_t code = GetLe16(begin + at);
    const std::uint16_t length = GetLe16(begin + at + 2);
    if (code == kOptionEnd || length > size - at - 4) return;
    visit(code, begin + at + 4, length);
    // Values are padded to a multiple of four, so a length of 1 advances 8 bytes in all: 4 of head
    // and 4 of padded value.
    at += 4 + ((length + 3u) & ~3u);
    // The padding is not covered by the length check above, so a last value without its padding
    // can carry the position past the end; going on would make size - at wrap to a huge number.
    if (at > size) return;
  }
}

// Reads the fixed head in little-endian order, then the device path and the packet bytes that
// follow it. On false the record may be partly filled, so the caller has to drop it.
bool ParseRecord(const std::uint8_t* data, std::size_t size, Record& record) {
  if (size < kRecordHead || data[0] != kRecordVersion) return false;
  record.reply = data[1] == kReply;
  record.result = data[2];
  record.flags = data[3];
  record.number = GetLe32(data + 4);
  record.pid = GetLe32(data + 8);
  record.tid = GetLe32(data + 12);
  record.port = static_cast<std::int32_t>(GetLe32(data + 16));
  record.system_error = GetLe32(data + 20);
  const std::size_t path_size = GetLe16(data + 24);
  const std::size_t data_size = GetLe16(data + 26);
  // Both sizes come from the file and are checked together before either is used as a pointer
  // offset. Bytes beyond the two are ignored.
  if (kRecordHead + path_size + data_size > size) return false;
  record.device_path.assign(reinterpret_cast<const char*>(data + kRecordHead), path_size);
  record.data.assign(data + kRecordHead + path_size, data + kRecordHead + path_size + data_size);
  return true;
}

std::string Count(std::uint32_t n) {
  return std::to_string(n) + (n == 1 ? " word" : " words");
}

std::vector<std::uint16_t> Words(const std::vector<std::uint8_t>& data, std::size_t at,
                                 std::size_t count) {
  std::vector<std::uint16_t> words;
  // Stops at the last whole word present, so the result can be shorter than count: from offset 6
  // in 10 bytes, a count of 3 yields two words.
  for (std::size_t i = 0; i < count && at + 2 * i + 2 <= data.size(); ++i) {
    words.push_back(GetBe16(data.data() + at + 2 * i));
  }
  return words;
}

void CutShort(Piece& piece, std::size_t got, std::size_t wanted) {
  piece.answered = true;
  piece.failed = true;
  piece.answer =
      "reply cut short (" + std::to_string(got) + " of " + std::to_string(wanted) + " bytes)";
}

// A batch: sub-commands separated by two filler bytes, one reply record per read.
void DecodeBatch(const Exchange& exchange, std::size_t end, std::vector<Piece>& pieces) {
  // The caller guarantees that end is within the request, so the six bytes the loop condition asks
  // for can be read without a further check.
  const std::vector<std::uint8_t>& in = exchange.request.data;
  const std::vector<std::uint8_t>& out = exchange.reply.data;
  const bool replied = exchange.has_reply && exchange.reply.result == 0;
  // Sub-commands begin after the four bytes of lengths and one more byte. A lone read takes bytes
  // 5 to 10, so its end is 11; a second would start at 13, after the filler.
  std::size_t at = 5;
  // Position in the reply, moved by reads alone, since writes and command bits have no record
  // there and their pieces stay unanswered.
  std::size_t reply_at = 0;
  while (at + 6 <= end) {
    const std::uint16_t opcode = GetBe16(in.data() + at);
    const std::uint16_t first = GetBe16(in.data() + at + 2);
    const std::uint16_t second = GetBe16(in.data() + at + 4);
    Piece piece;
    if (opcode == tovik::kOpReadMemory) {
      piece.kind = "read";
      piece.summary = "Read memory " + Hex4(first) + ", " + Count(second);
      piece.fields = {{"address", first}, {"count", second}};
      if (replied) {
        // A read's record is a status word, four more bytes and the values. With two one-word
        // reads and a 14-byte reply, the first takes 8 bytes and the second is reported as 6 of 8.
        const std::size_t wanted = 6 + 2u * second;
        if (reply_at + wanted > out.size()) {
          CutShort(piece, out.size() > reply_at ? out.size() - reply_at : 0, wanted);
        } else {
          const std::uint16_t status = GetBe16(out.data() + reply_at);
          piece.answered = true;
          // Success is the read opcode echoed back as the status; any other value is a failure.
          piece.failed = status != tovik::kOpReadMemory;
          piece.answer = piece.failed ? "failed (status " + Hex4(status) + ")" : "ok";
          piece.received = Words(out, reply_at + 6, second);
        }
        // Advances even when the record was cut short, so that later reads are also reported as
        // cut and not decoded from the wrong place.
        reply_at += wanted;
      }
      at += 6;
    } else if (opcode == tovik::kOpWriteMemory) {
      piece.kind = "write";
      piece.summary = "Write memory " + Hex4(first) + ", " + Count(second);
      piece.fields = {{"address", first}, {"count", second}};
      piece.sent = Words(in, at + 6, second);
      // A write carries its words inline, so two words make it 10 bytes long. A count larger than
      // the request holds pushes the position past end and finishes the loop.
      at += 6 + 2u * second;
    } else if (opcode == tovik::kOpSetCmdBits) {
      piece.kind = "set-bits";
      piece.summary =
          std::string(first != 0 ? "Set write command bits " : "Set read command bits ") +
          Hex4(second);
      piece.fields = {{"selector", first}, {"bits", second}};
      at += 6;
    } else {
      piece.kind = "unknown";
      piece.summary = "Unknown sub-command " + Hex4(opcode);
      pieces.push_back(piece);
      // The length of an unknown sub-command cannot be told, so the start of the next one cannot
      // be found and the rest of the batch is left undecoded.
      return;
    }
    pieces.push_back(piece);
    at += 2;  // filler
  }
}

// A single command and its answer code (reply bytes 0-1) with its values.
Piece DecodeSingle(const Exchange& exchange, std::uint16_t opcode, std::size_t end) {
  const std::vector<std::uint8_t>& in = exchange.request.data;
  const std::vector<std::uint8_t>& out = exchange.reply.data;
  // The k-th parameter word, starting right after the opcode; one that lies beyond the end of the
  // command reads as 0.
  auto param = [&](std::size_t k) -> std::uint16_t {
    const std::size_t at = 7 + 2 * k;
    return at + 2 <= end ? GetBe16(in.data() + at) : 0;
  };
  Piece piece;
  // The shortest reply that can be decoded. Commands that return values raise it in their case,
  // and the size check below then covers the fixed offsets read after it.
  std::size_t wanted = 2;  // the answer code
  switch (opcode) {
    case tovik::kOpSetDelay:
      piece.kind = "set-delay";
      piece.summary = "Set delay " + std::to_string(param(0));
      piece.fields = {{"delay", param(0)}};
      break;
    case tovik::kOpXapState:
      piece.kind = "xap-state";
      piece.summary = "Processor state";
      wanted = 4;
      break;
    case tovik::kOpGetDelay:
      piece.kind = "get-delay";
      piece.summary = "Get delay";
      wanted = 4;
      break;
    case tovik::kOpDfu:
      piece.kind = "dfu";
      piece.summary = "DFU";
      break;
    case tovik::kOpAdapterId:
      piece.kind = "adapter-id";
      piece.summary = "Adapter id";
      wanted = 6;
      break;
    case tovik::kOpFirmwareVersion:
      piece.kind = "firmware-version";
      piece.summary = "Firmware version";
      wanted = 4;
      break;
    case tovik::kOpSetMode:
      piece.kind = "set-mode";
      piece.summary = "Set mode " + std::to_string(param(0)) +
                      (param(0) == 0   ? " (SPI)"
                       : param(0) == 1 ? " (JTAG)"
                                       : "");
      piece.fields = {{"mode", param(0)}};
      break;
    case tovik::kOpSetSpiMul:
      piece.kind = "set-spimul";
      piece.summary = "Set SPIMUL " + std::to_string(param(0));
      piece.fields = {{"device", param(0)}};
      break;
    case tovik::kOpHvcmdInit:
      piece.kind = "hvcmd-init";
      piece.summary = "HVCMD init " + Hex4(param(0)) + " " + Hex4(param(1));
      piece.fields = {{"first", param(0)}, {"second", param(1)}};
      break;
    case tovik::kOpHvcmd: {
      const std::uint16_t n = param(0);
      piece.kind = "hvcmd";
      piece.summary = "HVCMD " + Count(n);
      piece.fields = {{"count", n}};
      // The words follow the count at byte 7. The reply is expected to hold the answer code, one
      // more word and as many words again: a count of 3 needs 4 + 6 = 10 bytes.
      piece.sent = Words(in, 9, n);
      wanted = 4 + 2u * n;
      break;
    }
    default:
      piece.kind = "unknown";
      piece.summary = "Unknown command " + Hex4(opcode);
      return piece;
  }
  // Without reply bytes the piece stays unanswered; for an exchange that ended with an error
  // result, DecodeExchange fills in the reason afterwards.
  if (!exchange.has_reply || exchange.reply.result != 0 || out.empty()) return piece;
  if (out.size() < wanted) {
    CutShort(piece, out.size(), wanted);
    return piece;
  }
  const std::uint16_t code = GetBe16(out.data());
  piece.answered = true;
  // These two commands signal failure in their own way: the processor state must echo its opcode,
  // while HVCMD fails only on its opcode with the failure bit set. The rest share the low-byte
  // test below.
  switch (opcode) {
    case tovik::kOpXapState:
      piece.failed = code != tovik::kOpXapState;
      piece.answer = piece.failed                   ? "failed (echo " + Hex4(code) + ")"
                     : GetBe16(out.data() + 2) == 0 ? "running"
                                                    : "stopped";
      return piece;
    case tovik::kOpHvcmd:
      piece.failed = code == (tovik::kOpHvcmd | tovik::kFailureBit);
      piece.answer = piece.failed ? "failed (status " + Hex4(code) + ")" : "ok";
      // Limited to the words found in the request, so a request cut short also shortens what is
      // taken from the reply.
      piece.received = Words(out, 4, piece.sent.size());
      return piece;
    default:
      break;
  }
  piece.failed = (code & 0xFF) == tovik::kFailureBit;
  if (piece.failed) {
    piece.answer = "failed (" + Hex4(code) + ")";
  } else if (opcode == tovik::kOpAdapterId) {
    const std::uint32_t id = GetBe32(out.data() + 2);
    char text[40];
    std::snprintf(text, sizeof text, "id %lu (0x%08lX)", static_cast<unsigned long>(id),
                  static_cast<unsigned long>(id));
    piece.answer = text;
  } else if (opcode == tovik::kOpGetDelay) {
    piece.answer = "delay " + std::to_string(GetBe16(out.data() + 2));
  } else if (opcode == tovik::kOpFirmwareVersion) {
    piece.answer = "version " + Hex4(GetBe16(out.data() + 2));
  } else {
    piece.answer = "ok";
  }
  return piece;
}

}  // namespace

// Pads to four digits but does not cut larger values: 0x10 becomes 0x0010 and 0x12345 stays whole.
// The longest result, ten characters, fits the buffer.
std::string Hex4(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04lX", static_cast<unsigned long>(value));
  return text;
}

bool ReadCaptureFile(const std::string& path, std::vector<Record>& records, std::string& error) {
  // Cleared first, so that a leftover error from an earlier call is not reported as the reason
  // this file could not be read.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  const auto failed = [&] {
    error = "cannot read " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
    return false;
  };
  if (!file) return failed();
  // Read in pieces, so that a failed read (a folder) is an error and not an
  // exception; a capture starts with a section, so anything else (a device
  // that never ends) is judged by its first piece, not read to its end.
  std::vector<std::uint8_t> bytes;
  std::vector<char> piece(1 << 16);
  // The final read usually falls short and sets the fail state; the byte count lets that last
  // piece through before the loop ends.
  while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0) {
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + file.gcount());
    if (bytes.size() >= 4 && GetLe32(bytes.data()) != kSectionHeader) break;
  }
  // Reaching the end of the file does not set the bad state, so only a real read error is reported
  // here.
  if (file.bad()) return failed();
  if (ParseCapture(bytes.data(), bytes.size(), records, error)) return true;
  error = path + ": " + error;
  return false;
}

// Walks the blocks in order and appends each record it can read to records, without clearing it
// first. When it fails, the records found before the damaged block remain there.
bool ParseCapture(const std::uint8_t* bytes, std::size_t size, std::vector<Record>& records,
                  std::string& error) {
  std::vector<Interface> interfaces;
  std::size_t at = 0;
  bool section = false;
  while (at < size) {
    // The smallest block is its type, its length and the repeated length at its end, 12 bytes in
    // all.
    if (size - at < 12) {
      error = "cut block at byte " + std::to_string(at);
      return false;
    }
    const std::uint8_t* block = bytes + at;
    const std::uint32_t type = GetLe32(block);
    const std::uint32_t length = GetLe32(block + 4);
    // Checked before the length is judged, because in a file of the other byte order the length
    // would be misread and the error would wrongly speak of a cut block.
    if (type == kSectionHeader && GetLe32(block + 8) != kByteOrderMagic) {
      error = "a section at byte " + std::to_string(at) +
              " is not little-endian pcapng, as captures are";
      return false;
    }
    // The order matters: the repeated length at the block's end may be read only once the length
    // is known to lie within the data. The minimum of 12 also ensures that the walk moves forward.
    if (length < 12 || length % 4 != 0 || length > size - at ||
        GetLe32(block + length - 4) != length) {
      error = section ? "cut block at byte " + std::to_string(at) : "not a pcapng capture";
      return false;
    }
    if (type == kSectionHeader) {
      section = true;
      // Interface ids count from zero again in each section, so those of the previous one must not
      // be matched.
      interfaces.clear();
    } else if (!section) {
      error = "not a pcapng capture";
      return false;
    } else if (type == kInterfaceDescription && length >= 20) {
      Interface interface;
      interface.link_type = GetLe16(block + 8);
      Options(block + 16, block + length - 4,
              [&](std::uint16_t code, const std::uint8_t* value, std::uint16_t option_size) {
                if (code == kOptionIfTsresol && option_size >= 1) {
                  interface.units_per_second = Resolution(value[0]);
                }
              });
      // Kept whatever its link type, since packets refer to interfaces by position and leaving one
      // out would shift the ids after it.
      interfaces.push_back(interface);
    } else if (type == kEnhancedPacket && length >= 32) {
      const std::uint32_t id = GetLe32(block + 8);
      // The timestamp is stored as two 32-bit halves, the high one first.
      const std::uint64_t units =
          (static_cast<std::uint64_t>(GetLe32(block + 12)) << 32) | GetLe32(block + 16);
      const std::uint32_t captured = GetLe32(block + 20);
      // The 32 bytes are the 28 before the packet data and the 4 of the closing length, so the
      // data cannot reach beyond its block. Packets that fail these tests, or whose record cannot
      // be parsed, are skipped without an error.
      if (id < interfaces.size() && interfaces[id].link_type == kLinkType &&
          captured <= length - 32) {
        Record record;
        if (ParseRecord(block + 28, captured, record)) {
          record.time_ns = ToNanoseconds(units, interfaces[id].units_per_second);
          records.push_back(std::move(record));
        }
      }
    }
    at += length;
  }
  if (!section) {
    error = "not a pcapng capture";
    return false;
  }
  return true;
}

// Returns one exchange per request, in the order of the requests, with the reply attached if one
// came. The process id is part of the key because two processes may use the same number.
std::vector<Exchange> PairExchanges(const std::vector<Record>& records) {
  std::vector<Exchange> exchanges;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> waiting;  // (pid, number)
  for (const Record& record : records) {
    const auto key = std::make_pair(record.pid, record.number);
    if (!record.reply) {
      // An index and not a pointer, since the vector may move its elements as it grows. If a
      // number is repeated before its reply, the later request takes the reply and the earlier one
      // stays without.
      waiting[key] = exchanges.size();
      Exchange exchange;
      exchange.request = record;
      exchanges.push_back(std::move(exchange));
      continue;
    }
    const auto found = waiting.find(key);
    if (found == waiting.end()) continue;  // a reply without its request
    exchanges[found->second].has_reply = true;
    exchanges[found->second].reply = record;
    // Once matched, the request stops waiting, so a second reply with the same number is dropped
    // and does not overwrite the first.
    waiting.erase(found);
  }
  return exchanges;
}

std::vector<Piece> DecodeExchange(const Exchange& exchange) {
  std::vector<Piece> pieces;
  const std::vector<std::uint8_t>& in = exchange.request.data;
  // The opcode occupies bytes 5 and 6, so anything shorter cannot be identified.
  if (in.size() < 7) {
    Piece piece;
    piece.kind = "unknown";
    piece.summary = "Request cut short (" + std::to_string(in.size()) + " bytes)";
    pieces.push_back(piece);
    return pieces;
  }
  const std::size_t send_length = GetLe16(in.data());
  // The send length counts from byte 4, so a one-word read with length 7 ends at 11. It is capped
  // at the bytes present, which the decoders depend on for their bounds.
  const std::size_t end = 4 + send_length < in.size() ? 4 + send_length : in.size();
  const std::uint16_t opcode = GetBe16(in.data() + 5);
  if (opcode == tovik::kOpReadMemory || opcode == tovik::kOpWriteMemory ||
      opcode == tovik::kOpSetCmdBits) {
    DecodeBatch(exchange, end, pieces);
  } else {
    pieces.push_back(DecodeSingle(exchange, opcode, end));
  }
  // The transport failed for the exchange as a whole, so every piece gets the same reason,
  // including writes and unknown commands that otherwise carry no answer.
  if (exchange.has_reply && exchange.reply.result != 0) {
    std::string why = std::string("no reply: ") + ResultName(exchange.reply.result);
    if (exchange.reply.system_error != 0) {
      why += " (system error " + std::to_string(exchange.reply.system_error) + ")";
    }
    for (Piece& piece : pieces) {
      piece.answered = true;
      piece.failed = true;
      piece.answer = why;
    }
  }
  return pieces;
}

std::uint64_t WordsMoved(const Piece& piece) {
  // Counts the words found in the capture, not those asked for: an HVCMD with 3 words each way
  // counts 6, and a read whose reply was cut short counts 0.
  return piece.sent.size() + piece.received.size();
}

}  // namespace lodera::capture
