// The adapter's firmware model. See firmware.h for the answers it gives.
//
// Every request is checked completely before anything changes: a batch whose
// last sub-command is malformed must not have performed its first writes, so
// batches are walked twice, once to validate and measure, once to execute.
#include "firmware.h"

#include <cstring>

#include "device/byte_order.h"
#include "device/opcodes.h"

namespace tovik::emu {
namespace {

namespace op = lodera::tovik;
using lodera::bytes::GetBe16;
using lodera::bytes::GetLe16;

constexpr std::size_t kHeader = 4;   // send length, reply length
constexpr std::size_t kSubHead = 6;  // opcode, address/selector, count/bits
constexpr std::size_t kFiller = 2;

std::uint16_t FailureCode(std::uint16_t opcode) {
  return static_cast<std::uint16_t>((opcode & 0xFF00u) | op::kFailureBit);
}

// Writes reply words, dropping whatever does not fit the limit; a reply shorter
// than the answer is what a driver with a small output buffer delivers.
class ReplyWriter {
 public:
  ReplyWriter(std::uint8_t* out, std::size_t limit) : out_(out), limit_(limit) {}
  void Put16(std::uint16_t value) {
    PutByte(static_cast<std::uint8_t>(value >> 8));
    PutByte(static_cast<std::uint8_t>(value));
  }
  // `count` words of `memory` from `address` on, wrapping at 16 bits (zeros
  // instead when `zeros`): the words that fit whole in one go, since a read
  // answers up to 505 of them, then what is left word by word.
  void PutMemory(const std::uint16_t* memory, std::uint16_t address, std::uint16_t count,
                 bool zeros) {
    const std::size_t room = (limit_ - size_) / 2;
    const std::size_t whole = count < room ? count : room;
    for (std::size_t i = 0; i < whole; ++i) {
      const std::uint16_t value = zeros ? 0 : memory[static_cast<std::uint16_t>(address + i)];
      out_[size_] = static_cast<std::uint8_t>(value >> 8);
      out_[size_ + 1] = static_cast<std::uint8_t>(value);
      size_ += 2;
    }
    for (std::size_t i = whole; i < count; ++i) {
      Put16(zeros ? 0 : memory[static_cast<std::uint16_t>(address + i)]);
    }
  }
  std::size_t size() const { return size_; }

 private:
  void PutByte(std::uint8_t b) {
    if (size_ < limit_) out_[size_++] = b;
  }
  std::uint8_t* out_;
  std::size_t limit_;
  std::size_t size_ = 0;
};

struct Request {
  const std::uint8_t* body;  // byte 4 of the packet: the zero byte
  std::size_t send_length;   // bytes from the zero byte on
  std::size_t asked;         // the header's reply length
  std::uint16_t opcode;
  std::uint16_t Param(std::size_t k) const { return GetBe16(body + 3 + 2 * k); }
};

StepResult Fail(ReplyWriter& w, std::uint16_t opcode) {
  w.Put16(FailureCode(opcode));
  return StepResult{w.size(), true, false};
}

StepResult Ok(ReplyWriter& w) {
  return StepResult{w.size(), false, false};
}

bool IsBatchOpcode(std::uint16_t opcode) {
  return opcode == op::kOpReadMemory || opcode == op::kOpWriteMemory || opcode == op::kOpSetCmdBits;
}

bool Covers(std::uint16_t address, std::uint16_t count, std::uint16_t target) {
  return static_cast<std::uint16_t>(target - address) < count;
}

// Walks the sub-commands of a batch. With execute false it only checks the
// layout and adds up the reply bytes; with execute true it performs them.
bool WalkBatch(FirmwareState& s, const Request& r, bool execute, std::size_t& reply_bytes,
               ReplyWriter* w, bool& any_read_failed) {
  const std::uint8_t* p = r.body + 1;  // first sub-command
  const std::uint8_t* end = r.body + r.send_length;
  reply_bytes = 0;
  for (;;) {
    if (static_cast<std::size_t>(end - p) < kSubHead) return false;
    std::uint16_t opcode = GetBe16(p);
    std::uint16_t a = GetBe16(p + 2);
    std::uint16_t b = GetBe16(p + 4);
    std::size_t size = kSubHead;
    Chip& chip = s.chips[s.spimul];
    switch (opcode) {
      case op::kOpReadMemory:
        reply_bytes += 6 + 2 * static_cast<std::size_t>(b);
        if (execute) {
          bool fails = s.faults.fail_read && Covers(a, b, s.faults.fail_read_address);
          any_read_failed = any_read_failed || fails;
          w->Put16(fails ? FailureCode(op::kOpReadMemory) : op::kOpReadMemory);
          w->Put16(a);
          w->Put16(b);
          w->PutMemory(chip.memory, a, b, fails);
        }
        break;
      case op::kOpWriteMemory:
        size += 2 * static_cast<std::size_t>(b);
        if (static_cast<std::size_t>(end - p) < size) return false;
        if (execute) {
          for (std::uint16_t i = 0; i < b; ++i) {
            chip.memory[static_cast<std::uint16_t>(a + i)] = GetBe16(p + kSubHead + 2 * i);
          }
        }
        break;
      case op::kOpSetCmdBits:
        if (a > 1) return false;
        if (execute) (a == 1 ? s.write_bits : s.read_bits) = b;
        break;
      default:
        return false;
    }
    p += size;
    if (p == end) return true;
    // Another sub-command must follow its two filler bytes.
    if (static_cast<std::size_t>(end - p) < kFiller + kSubHead) return false;
    p += kFiller;
  }
}

StepResult Batch(FirmwareState& s, const Request& r, ReplyWriter& w) {
  std::size_t needed = 0;
  bool any_failed = false;
  if (!WalkBatch(s, r, false, needed, nullptr, any_failed) || r.asked < needed) {
    return Fail(w, r.opcode);
  }
  WalkBatch(s, r, true, needed, &w, any_failed);
  return StepResult{w.size(), any_failed, false};
}

// Single commands: the send length each must have and the reply bytes it needs.
struct Shape {
  std::uint16_t opcode;
  std::size_t send_length;
  std::size_t reply_length;
};

constexpr Shape kShapes[] = {
    {op::kOpSetDelay, 5, 0}, {op::kOpXapState, 3, 4},  {op::kOpGetDelay, 3, 4},
    {op::kOpDfu, 3, 0},      {op::kOpAdapterId, 3, 6}, {op::kOpFirmwareVersion, 3, 4},
    {op::kOpSetMode, 5, 0},  {op::kOpSetSpiMul, 5, 0}, {op::kOpHvcmdInit, 7, 0},
};

StepResult Hvcmd(FirmwareState& s, const Request& r, ReplyWriter& w) {
  if (r.send_length < 5 || !s.hvcmd_ready) return Fail(w, r.opcode);
  std::size_t n = r.Param(0);
  if (r.send_length != 5 + 2 * n || r.asked < 4 + 2 * n) return Fail(w, r.opcode);
  w.Put16(op::kOpHvcmd);
  w.Put16(static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) w.Put16(static_cast<std::uint16_t>(~r.Param(1 + i)));
  return Ok(w);
}

StepResult Single(FirmwareState& s, const Request& r, ReplyWriter& w) {
  const Shape* shape = nullptr;
  for (const Shape& candidate : kShapes) {
    if (candidate.opcode == r.opcode) shape = &candidate;
  }
  if (shape == nullptr || r.send_length != shape->send_length || r.asked < shape->reply_length) {
    return Fail(w, r.opcode);
  }
  switch (r.opcode) {
    case op::kOpSetDelay:
      s.delay = r.Param(0);
      break;
    case op::kOpXapState:
      w.Put16(s.faults.bad_echo ? static_cast<std::uint16_t>(op::kOpXapState + 0x0100)
                                : op::kOpXapState);
      w.Put16(s.chips[s.spimul].xap_stopped ? 1 : 0);
      return Ok(w);
    case op::kOpGetDelay:
      w.Put16(op::kOpGetDelay);
      w.Put16(s.delay);
      return Ok(w);
    case op::kOpDfu:
      s.in_dfu = true;
      w.Put16(op::kOpDfu);
      return StepResult{w.size(), false, true};
    case op::kOpAdapterId:
      w.Put16(op::kOpAdapterId);
      w.Put16(static_cast<std::uint16_t>(s.id >> 16));
      w.Put16(static_cast<std::uint16_t>(s.id));
      return Ok(w);
    case op::kOpFirmwareVersion:
      w.Put16(op::kOpFirmwareVersion);
      w.Put16(s.firmware);
      return Ok(w);
    case op::kOpSetMode:
      if (r.Param(0) > 1) return Fail(w, r.opcode);
      s.mode = r.Param(0);
      break;
    case op::kOpSetSpiMul:
      if (r.Param(0) >= kChipCount) return Fail(w, r.opcode);
      s.spimul = r.Param(0);
      break;
    case op::kOpHvcmdInit:
      s.hvcmd_ready = true;
      s.hvcmd_values[0] = r.Param(0);
      s.hvcmd_values[1] = r.Param(1);
      break;
    default:
      return Fail(w, r.opcode);
  }
  w.Put16(r.opcode);  // commands without data answer their code when room was asked
  return Ok(w);
}

}  // namespace

void FirmwareReset(FirmwareState& state, std::uint32_t id, std::uint16_t firmware) {
  std::memset(&state, 0, sizeof state);
  state.id = id;
  state.firmware = firmware;
}

void FirmwareReplug(FirmwareState& state) {
  state.in_dfu = false;
}

StepResult FirmwareStep(FirmwareState& state, const std::uint8_t* input, std::size_t input_size,
                        std::uint8_t* reply, std::size_t reply_capacity) {
  Request r{};
  if (input_size >= kHeader) {
    r.send_length = GetLe16(input);
    r.asked = GetLe16(input + 2);
    r.body = input + kHeader;
  }
  std::size_t limit = r.asked < reply_capacity ? r.asked : reply_capacity;
  ReplyWriter w(reply, limit);
  if (input_size >= kHeader + 3) r.opcode = GetBe16(input + kHeader + 1);

  StepResult result;
  if (input_size < kHeader + 3 || input_size != kHeader + r.send_length) {
    result = Fail(w, r.opcode);  // the header does not describe the bytes that came
  } else if (IsBatchOpcode(r.opcode)) {
    result = Batch(state, r, w);
  } else if (r.opcode == op::kOpHvcmd) {
    result = Hvcmd(state, r, w);
  } else {
    result = Single(state, r, w);
  }
  ++state.exchanges;
  if (result.failed) ++state.failures;
  return result;
}

}  // namespace tovik::emu
