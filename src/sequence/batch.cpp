// Batch packets: pieces are packed greedily, in list order, into packets of
// at most 1016 send and 1016 reply bytes; each closed packet is sent and its
// reply records delivered into the host's arrays.
//
// A packet is one CommandPacket whose body is a run of complete adapter
// sub-commands separated by two zero bytes:
//   bytes 0-1  send length (LE): 1 + sizes of the sub-commands + 2 per gap
//   bytes 2-3  reply length (LE): 6 + 2n for every read of n words
//   byte  4    zero (the transport writes it)
//   bytes 5..  sub-command, 00 00, sub-command, ...
// The reply holds one record per read, in packet order: status, address,
// count, then the words.
#include <cstddef>

#include "api/debug_text.h"
#include "api/error_codes.h"
#include "api/last_error.h"
#include "api/stream_table.h"
#include "device/byte_order.h"
#include "device/opcodes.h"
#include "device/tovik.h"
#include "device/variables.h"
#include "sequence/sequence.h"

namespace lodera {
namespace {

constexpr std::uint16_t kBudget = static_cast<std::uint16_t>(tovik::kBatchBudget);
constexpr std::uint16_t kReadDone = tovik::kOpReadMemory;
constexpr std::uint16_t kReadFailed = tovik::kOpReadMemory | tovik::kFailureBit;

using bytes::Low16;

// Measures (destination null) or writes one piece's sub-command.
void BuildPiece(const Piece& piece, std::uint8_t* destination, std::uint16_t* size,
                std::uint16_t* reply) {
  switch (piece.type) {
    case SPIACTION_READ:
      BuildRead(destination, size, reply, Low16(piece.address), Low16(piece.length));
      break;
    case SPIACTION_WRITE:
      BuildWrite(destination, piece.data, size, reply, Low16(piece.address), Low16(piece.length));
      break;
    default: {
      // Selector and bits do not change the size: they are looked up only
      // when the sub-command is written.
      bool write_bits = false;
      std::uint16_t bits = 0;
      if (destination != nullptr) {
        write_bits = FindVariable(piece.name) == kVarSpiCmdWriteBits;
        bits = static_cast<std::uint16_t>(ParseInteger(piece.value));
      }
      BuildSetVar(destination, size, reply, write_bits, bits);
      break;
    }
  }
}

// Packing state of the packet being filled.
struct Packing {
  std::uint16_t send_length = 1;
  std::uint16_t reply_length = 0;
  std::size_t write_position = tovik::kReplyOffset;
  bool empty = true;

  void Reset() { *this = Packing{}; }
};

// A small text builder for the debug lines; it cuts at its capacity.
class LineText {
 public:
  void Add(const char* text) {
    while (*text != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *text++;
    text_[used_] = '\0';
  }
  // Lower-case hexadecimal with at least `digits` digits, filled with zeros.
  void AddHex(std::uint32_t value, int digits) {
    char reversed[8];
    int n = 0;
    do {
      reversed[n++] = "0123456789abcdef"[value & 0xFu];
      value >>= 4;
    } while (value != 0 && n < 8);
    while (n < digits) reversed[n++] = '0';
    while (n > 0 && used_ + 1 < sizeof text_) text_[used_++] = reversed[--n];
    text_[used_] = '\0';
  }
  const char* c_str() const { return text_; }

 private:
  char text_[96] = {};
  std::size_t used_ = 0;
};

}  // namespace

void BuildRead(std::uint8_t* destination, std::uint16_t* size, std::uint16_t* reply,
               std::uint16_t address, std::uint16_t count) {
  LODERA_TRACE_SCOPE("BuildRead");
  if (destination != nullptr) {
    bytes::PutBe16(destination, tovik::kOpReadMemory);
    bytes::PutBe16(destination + 2, address);
    bytes::PutBe16(destination + 4, count);
  }
  if (size != nullptr) *size = kSubCommandHead;
  if (reply != nullptr) *reply = static_cast<std::uint16_t>(kRecordHead + 2u * count);
}

void BuildWrite(std::uint8_t* destination, const unsigned short* words, std::uint16_t* size,
                std::uint16_t* reply, std::uint16_t address, std::uint16_t count) {
  LODERA_TRACE_SCOPE("BuildWrite");
  if (destination != nullptr) {
    bytes::PutBe16(destination, tovik::kOpWriteMemory);
    bytes::PutBe16(destination + 2, address);
    bytes::PutBe16(destination + 4, count);
    std::uint8_t* out = destination + kSubCommandHead;
    for (std::uint16_t i = 0; i < count; ++i, out += 2) bytes::PutBe16(out, words[i]);
  }
  if (size != nullptr) *size = static_cast<std::uint16_t>(kSubCommandHead + 2u * count);
  if (reply != nullptr) *reply = 0;
}

void BuildSetVar(std::uint8_t* destination, std::uint16_t* size, std::uint16_t* reply,
                 bool write_bits, std::uint16_t bits) {
  LODERA_TRACE_SCOPE("BuildSetVar");
  if (destination != nullptr) {
    bytes::PutBe16(destination, tovik::kOpSetCmdBits);
    bytes::PutBe16(destination + 2, write_bits ? 0x0001 : 0x0000);
    bytes::PutBe16(destination + 4, bits);
  }
  if (size != nullptr) *size = kSubCommandHead;
  if (reply != nullptr) *reply = 0;
}

int StreamSequence(const PendingList& pending, SpiStream& stream) {
  int result = 0;
  LODERA_TRACE_SCOPE_RETURN(int, "StreamSequence", &result);
  if (pending.empty()) return result;

  // One buffer for every packet of this call; only the bytes in use are
  // written, so nothing here depends on its earlier content.
  CommandPacket packet;
  Packing state;
  const Piece* const end = pending.data() + pending.size();
  const Piece* first = pending.data();

  auto close = [&](const Piece* close_end) {
    packet.SetSendLength(state.send_length);
    packet.SetReplyLength(state.reply_length);
    state.Reset();
    return DoStreamSequence(packet, stream, first, close_end);
  };

  for (const Piece* piece = first; piece != end;) {
    std::uint16_t size = 0;
    std::uint16_t reply = 0;
    BuildPiece(*piece, nullptr, &size, &reply);
    const unsigned room = size + (state.empty ? 0u : kFillerBytes);
    if (state.send_length + room > kBudget || state.reply_length + reply > kBudget) {
      if (state.empty) {
        // Only pieces longer than the engine ever makes get here; they could
        // never be sent, and writing them would run past the packet.
        result = RaiseError(kErrTooLong, 0, "Read or write too long");
        return result;
      }
      result = close(piece);
      if (result != 0) return result;
      first = piece;
      continue;  // measure the same piece again for the empty packet
    }
    if (!state.empty) {
      packet.bytes[state.write_position] = 0;
      packet.bytes[state.write_position + 1] = 0;
      state.write_position += kFillerBytes;
      state.send_length = static_cast<std::uint16_t>(state.send_length + kFillerBytes);
    }
    BuildPiece(*piece, packet.bytes + state.write_position, &size, &reply);
    state.send_length = static_cast<std::uint16_t>(state.send_length + size);
    state.reply_length = static_cast<std::uint16_t>(state.reply_length + reply);
    state.write_position += size;
    state.empty = false;
    ++piece;
  }
  if (!state.empty) result = close(end);
  return result;
}

int DoStreamSequence(CommandPacket& packet, SpiStream& stream, const Piece* first,
                     const Piece* end) {
  LODERA_TRACE_SCOPE("DoStreamSequence");
  TovikStream* device = stream.device;
  const bool batch = end - first > 1;

  // Zeroed before every exchange: a reply shorter than asked then reads as
  // zeros (a missing read record fails its status test), never as bytes of an
  // earlier exchange.
  CommandPacket reply;
  reply.Clear();
  std::uint32_t received = 0;
  if (!Tovik_Stream_Command(device, packet, reply, &received)) {
    ChainError("Unable to send sequence");
    return kFailure;
  }

  if (batch) FullDebugPrint(device->sink, "[IN ] Tovik Batch Operation");
  std::size_t request_position = tovik::kReplyOffset;
  std::size_t reply_position = tovik::kReplyOffset;
  for (const Piece* piece = first; piece != end; ++piece) {
    FullDebugPrint(device->sink,
                   "Retrieving information for tovik command SpiAction::SpiActionType = %d",
                   piece->type);
    const std::uint16_t opcode = bytes::GetBe16(packet.bytes + request_position);
    if (opcode == tovik::kOpWriteMemory || opcode == tovik::kOpSetCmdBits) {
      PrintStreamDebug(stream, packet.bytes + request_position);
    } else {
      PrintStreamDebug(stream, reply.bytes + reply_position);
    }
    request_position += kSubCommandHead + kFillerBytes;
    if (piece->type == SPIACTION_WRITE) request_position += 2u * piece->length;

    if (piece->type == SPIACTION_READ) {
      const std::uint8_t* record = reply.bytes + reply_position;
      const std::uint8_t* word = record + kRecordHead;
      for (std::uint32_t i = 0; i < piece->length; ++i, word += 2) {
        piece->data[i] = bytes::GetBe16(word);
      }
      reply_position += kRecordHead + 2u * piece->length;
      // A record that the reply cut off holds zeros where words are missing,
      // which would pass for data: it fails like a failed read, at the
      // address that was asked for.
      const bool done = bytes::GetBe16(record) == kReadDone;
      const bool cut = reply_position - tovik::kReplyOffset > received;
      if (!done || cut) {
        if (batch) FullDebugPrint(device->sink, "[OUT] Tovik Batch Operation");
        const std::uint16_t address = done ? Low16(piece->address) : bytes::GetBe16(record + 2);
        return RaiseError(kErrDeviceFailed, address, "Read failed on USB-SPI");
      }
    }
  }
  if (batch) FullDebugPrint(device->sink, "[OUT] Tovik Batch Operation");
  return 0;
}

void PrintStreamDebug(SpiStream& stream, const std::uint8_t* item) {
  LODERA_TRACE_SCOPE("PrintStreamDebug");
  const DebugSink& sink = stream.device->sink;
  const std::uint16_t code = bytes::GetBe16(item);
  switch (code) {
    case kReadDone:
    case kReadFailed:
    case tovik::kOpWriteMemory: {
      if (code == kReadFailed) {
        // Reaches the host even without full debug output.
        DebugPrint(sink, "Read failed on tovik");
        return;
      }
      // The text is only seen with full debug output and a callback.
      if (!FullDebugEnabled() || sink.callback == nullptr) return;
      const std::uint32_t address = bytes::GetBe16(item + 2);
      const std::uint32_t count = bytes::GetBe16(item + 4);
      LineText text;
      text.Add(code == tovik::kOpWriteMemory ? "Tovik Write [" : "Tovik Read [");
      text.AddHex(address, 4);
      if (count != 1) {
        // The last address does not wrap at 16 bits: [ffff 10000].
        text.Add(" ");
        text.AddHex(address + count - 1, 1);
      }
      text.Add("] = ");
      for (std::uint32_t i = 0; i < 3 && i < count; ++i) {
        text.AddHex(bytes::GetBe16(item + kRecordHead + 2 * i), 4);
        text.Add(" ");
      }
      if (count > 3) text.Add(" ...");
      FullDebugPrint(sink, "%s", text.c_str());
      return;
    }
    case tovik::kOpSetCmdBits:
      FullDebugPrint(sink, "Tovik Set %s CmdBts - 0x%x",
                     bytes::GetBe16(item + 2) != 0 ? "Write" : "Read",
                     static_cast<unsigned>(bytes::GetBe16(item + 4)));
      return;
    default:
      FullDebugPrint(sink, "data->cmd not recognized: %u", static_cast<unsigned>(code));
      return;
  }
}

}  // namespace lodera
