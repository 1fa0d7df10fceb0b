// spi_sd_sequence: checks a host's actions, cuts reads and writes into
// pieces that each fit one batch packet, keeps the adapter's command bits up
// to date through the shared cache, and carries out variable settings at their
// place in the order (what was queued before them is sent first).
//
// The shared cache word claims bits for the adapter only once they have been
// sent: when a command-bits piece is queued the word is marked as not cached,
// and the call remembers the bits it queued, so that its following actions
// do not queue them again; a successful flush then stores them. A call that
// fails, or a process that dies, before such a piece is known to be sent
// thus never leaves the adapter taken to hold bits that it did not receive.
#include "sequence/sequence.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <stdexcept>

#include "api/debug_text.h"
#include "api/error_codes.h"
#include "api/last_error.h"
#include "api/stream_table.h"
#include "device/tovik.h"
#include "device/variables.h"
#include "shared/shared_segment.h"

namespace lodera {
namespace {

// The enum field is read as the 32-bit integer that the host stored, so that
// values outside the enum (which are skipped) are read without relying on
// the enum's range.
static_assert(sizeof(SpiAction::type) == sizeof(std::int32_t), "SpiAction type is 32-bit");
static_assert(offsetof(SpiAction, type) == 0, "SpiAction fields keep the host's order");
static_assert(offsetof(SpiAction, address) < offsetof(SpiAction, length) &&
                  offsetof(SpiAction, length) < offsetof(SpiAction, data),
              "SpiAction fields keep the host's order");

std::int32_t ActionType(const SpiAction& action) {
  std::int32_t type;
  std::memcpy(&type, &action.type, sizeof type);
  return type;
}

// "0x%x" of a 16-bit value needs at most 7 characters with the terminator.
struct BitsText {
  char text[8];
};

// The texts of the command-bits pieces. A deque never moves its elements
// when it grows, so the pieces' pointers into it stay valid until the list
// is emptied with the pending list.
using TextList = std::deque<BitsText>;

bool IsCommandBitsVariable(int index) {
  return index == kVarSpiCmdBits || index == kVarSpiCmdReadBits || index == kVarSpiCmdWriteBits;
}

bool SupportsCmdBitsCache(unsigned major, unsigned minor) {
  return major >= 2 || (major == 1 && minor >= 9);
}

bool CommandBitsTooOld(unsigned major, unsigned minor) {
  return major == 1 && minor < 9;
}

std::size_t PiecesOf(std::uint32_t length, std::uint32_t piece_words) {
  return (static_cast<std::size_t>(length) + piece_words - 1) / piece_words;
}

// The most data pieces the pending list holds between two flushes, so that
// the list is sized once per call instead of growing while it is filled.
// Command-bits pieces are not counted: they are rare, and the list grows
// geometrically if they pass the reservation.
std::size_t PlannedPieces(const SpiAction* actions, int count) {
  std::size_t largest = 0;
  std::size_t segment = 0;
  for (int i = 0; i < count; ++i) {
    const SpiAction& action = actions[i];
    const std::int32_t type = ActionType(action);
    if (type == SPIACTION_READ || type == SPIACTION_WRITE) {
      if (action.address > kAddressLimit || action.length > kLengthLimit) break;
      if (action.length > 0 && action.data == nullptr) break;
      segment +=
          PiecesOf(action.length, type == SPIACTION_READ ? kReadPieceWords : kWritePieceWords);
    } else if (type == SPIACTION_SETVAR) {
      if (action.name == nullptr || action.value == nullptr) break;
      if (!IsCommandBitsVariable(FindVariable(action.name))) {
        if (segment > largest) largest = segment;
        segment = 0;
      }
    }
  }
  return segment > largest ? segment : largest;
}

// The reservation is only an optimisation, so an absurd request must not make
// it fail the call before the request's own checks have run: it is bounded
// (a million pieces, some 500 million words, more than a request sends in
// reasonable time; past it the list grows as it is filled), and when memory
// cannot hold even that, the list starts empty. Unbounded, 700,000 long
// reads asked for more than std::vector's max_size() on a 32-bit host, and
// reserve() threw std::length_error.
constexpr std::size_t kMostPiecesReserved = std::size_t{1} << 20;

class Sequence {
 public:
  Sequence(SpiStream& stream, const SpiAction* actions, int count)
      : stream_(stream), device_(stream.device) {
    const std::size_t planned = PlannedPieces(actions, count) + 2;
    try {
      pending_.reserve(planned < kMostPiecesReserved ? planned : kMostPiecesReserved);
    } catch (const std::bad_alloc&) {
      // The pieces are queued one by one instead; running out of memory
      // there is the call's failure (257).
    }
  }

  int ReadOrWrite(const SpiAction& action, int index, bool write) {
    if (action.address > kAddressLimit) {
      return RaiseError(kErrInvalidAddress, action.address, "Invalid address");
    }
    if (action.length > kLengthLimit) {
      return RaiseError(kErrTooLong, 0, "Read or write too long");
    }
    // Checked before anything of the action is queued: its reply would be
    // copied through the null pointer after the exchange.
    if (action.length > 0 && action.data == nullptr) {
      return RaiseError(kErrGeneral, 0, "Invalid argument: data of action %d is null", index);
    }
    // Whether bits go out depends on the version: unknown, they cannot be
    // kept right, so the transfer fails with the query's error instead.
    if (!Tovik_Stream_KnowVersion(device_)) return kFailure;
    const unsigned major = Tovik_Stream_MajorVer(device_);
    const unsigned minor = Tovik_Stream_MinorVer(device_);
    FullDebugPrint(device_->sink, "Tovik Major version: %u - Minor version: %u", major, minor);
    if (SupportsCmdBitsCache(major, minor)) {
      FullDebugPrint(device_->sink, "Tovik version might support cmdbits cache");
      QueueCommandBits(write);
    } else {
      FullDebugPrint(device_->sink, "Tovik version does not support cmdbits cache");
    }

    const std::uint32_t piece_words = write ? kWritePieceWords : kReadPieceWords;
    std::uint32_t remaining = action.length;
    std::uint32_t start = action.address;
    unsigned short* position = action.data;
    while (remaining > 0) {
      const std::uint32_t n = remaining < piece_words ? remaining : piece_words;
      pending_.push_back(
          Piece{write ? SPIACTION_WRITE : SPIACTION_READ, start, n, position, nullptr, nullptr});
      start += n;
      // Actions without words (length 0, or only command bits wanted) often come
      // without an array; a null pointer is left as it is rather than offset.
      if (position != nullptr) position += n;
      remaining -= n;
    }
    return 0;
  }

  int SetVariable(const SpiAction& action) {
    if (action.name == nullptr || action.value == nullptr) {
      return RaiseError(kErrGeneral, 0, "Invalid variable or value");
    }
    const int index = FindVariable(action.name);
    if (IsCommandBitsVariable(index)) {
      if (!Tovik_Stream_KnowVersion(device_)) return kFailure;
      const unsigned major = Tovik_Stream_MajorVer(device_);
      const unsigned minor = Tovik_Stream_MinorVer(device_);
      if (CommandBitsTooOld(major, minor)) {
        return RaiseError(kErrFirmwareTooOld, 0,
                          "Unable to set command bits, USB-SPI firmware too old");
      }
      // Only stored: the bits reach the adapter with the next read or write.
      const auto bits = static_cast<std::uint16_t>(ParseInteger(action.value));
      if (index != kVarSpiCmdWriteBits) device_->read_cmd_bits = bits;
      if (index != kVarSpiCmdReadBits) device_->write_cmd_bits = bits;
      return 0;
    }
    const int flushed = Flush();
    if (flushed != 0) return flushed;
    return Tovik_Stream_SetVar(device_, action.name, action.value);
  }

  int Submit() {
    FullDebugPrint(device_->sink, "Submitting a sequence of %u commands",
                   static_cast<unsigned>(pending_.size()));
    const int result = StreamSequence(pending_, stream_);
    if (result == 0) ConfirmBits();
    return result;
  }

  // After a failure: a command-bits piece that was queued since the last
  // successful flush may never have reached the adapter, yet its cache word
  // already claims it did. Marking the word as not cached makes the next read
  // or write send the bits again; otherwise it would run with whatever bits
  // the adapter still has. (A piece that did go out is merely sent twice.)
  void ForgetUnconfirmedBits() {
    if (queued_read_bits_) Tovik_Stream_SetCmdBitsCache(device_, kNotCached, false);
    if (queued_write_bits_) Tovik_Stream_SetCmdBitsCache(device_, kNotCached, true);
    queued_read_bits_.reset();
    queued_write_bits_.reset();
  }

 private:
  // Queues a command-bits piece in front of a read's or write's pieces when
  // the adapter's bits (as the shared cache knows them, or as this call has
  // already queued them) differ from the stream's.
  void QueueCommandBits(bool write) {
    const std::uint16_t bits = write ? device_->write_cmd_bits : device_->read_cmd_bits;
    std::optional<std::uint16_t>& queued = write ? queued_write_bits_ : queued_read_bits_;
    std::uint16_t cached = 0;
    const bool have = Tovik_Stream_GetCmdBitsCache(device_, &cached, write);
    // The not-cached marker never counts as the adapter holding those bits,
    // so bits of 0xFFFF are queued whenever this call has not queued them.
    const bool adapter_has_them = have && cached == bits && cached != kNotCached;
    if (queued ? *queued == bits : adapter_has_them) return;
    if (!write) {
      FullDebugPrint(device_->sink,
                     "Prepend a new SpiAction to the sequence to set SPICMDREADBITS var");
    }
    BitsText& text = texts_.emplace_back();
    std::snprintf(text.text, sizeof text.text, "0x%x", static_cast<unsigned>(bits));
    pending_.push_back(Piece{SPIACTION_SETVAR, 0, 0, nullptr,
                             write ? "SPICMDWRITEBITS" : "SPICMDREADBITS", text.text});
    // Not cached until sent (see the top of this file).
    Tovik_Stream_SetCmdBitsCache(device_, kNotCached, write);
    queued = bits;
  }

  // After a successful flush the adapter holds the bits queued before it.
  // The words are stored directly, without the traced setter, so that the
  // stream's debug texts stay those of queueing; the block was checked when
  // the bits were queued.
  void ConfirmBits() {
    std::uint16_t* words =
        device_->cmdbits_cache != nullptr ? device_->cmdbits_cache->MappedWords() : nullptr;
    if (words != nullptr) {
      if (queued_read_bits_) words[0] = *queued_read_bits_;
      if (queued_write_bits_) words[1] = *queued_write_bits_;
    }
    queued_read_bits_.reset();
    queued_write_bits_.reset();
  }

  // Sends what was queued; both lists are emptied whatever the outcome.
  int Flush() {
    const int result = StreamSequence(pending_, stream_);
    pending_.clear();
    texts_.clear();
    if (result == 0) ConfirmBits();
    return result;
  }

  SpiStream& stream_;
  TovikStream* device_;
  PendingList pending_;
  TextList texts_;
  // The bits of the command-bits pieces queued since the last successful
  // flush, per word of the cache.
  std::optional<std::uint16_t> queued_read_bits_;
  std::optional<std::uint16_t> queued_write_bits_;
};

// The lists are the only allocations, and a host must not see an exception:
// they throw std::bad_alloc, or std::length_error when a list would pass what
// the platform can hold, and either way the call cannot be held in memory.
// Queued command bits may not have been sent: as after any failure.
int CannotHoldTheCall(SpiStream& stream) {
  Tovik_Stream_SetCmdBitsCache(stream.device, kNotCached, false);
  Tovik_Stream_SetCmdBitsCache(stream.device, kNotCached, true);
  return RaiseError(kErrOutOfMemory, 0, "Out of memory");
}

}  // namespace

int spi_sd_sequence(SpiStream& stream, const SpiAction* actions, int count) {
  int result = 0;
  LODERA_TRACE_SCOPE_RETURN(int, "spi_sd_sequence", &result);
  if (actions == nullptr && count > 0) {
    result = RaiseError(kErrGeneral, 0, "Invalid argument: actions is null");
    return result;
  }
  try {
    Sequence sequence(stream, actions, count);
    for (int i = 0; i < count && result == 0; ++i) {
      const SpiAction& action = actions[i];
      switch (ActionType(action)) {
        case SPIACTION_READ:
          result = sequence.ReadOrWrite(action, i, false);
          break;
        case SPIACTION_WRITE:
          result = sequence.ReadOrWrite(action, i, true);
          break;
        case SPIACTION_SETVAR:
          result = sequence.SetVariable(action);
          break;
        default:
          break;  // other kinds are skipped without a message
      }
    }
    if (result == 0) result = sequence.Submit();
    if (result != 0) sequence.ForgetUnconfirmedBits();
  } catch (const std::bad_alloc&) {
    result = CannotHoldTheCall(stream);
  } catch (const std::length_error&) {
    result = CannotHoldTheCall(stream);
  }
  return result;
}

}  // namespace lodera
