/*
 * Decides which connections go wrong, and edits or cuts replies to match. Draw picks a fault kind,
 * FailOneReadRecord rewrites a finished reply in place, and ShortLength picks where to cut one.
 * All three take their numbers from the one generator state, so an extra, missing or reordered
 * call changes every later fault of that adapter. Drawing does not count: Count is a separate
 * step, which lets a fault that turned into another be tallied as what it became.
 */
#include "faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/byte_order.h"
#include "device/opcodes.h"

namespace tovik::emu {
namespace {

using lodera::bytes::GetBe16;
using lodera::bytes::GetLe16;

constexpr std::uint16_t kRead = lodera::tovik::kOpReadMemory;
constexpr std::uint16_t kWrite = lodera::tovik::kOpWriteMemory;
constexpr std::uint16_t kCommandBits = lodera::tovik::kOpSetCmdBits;
constexpr std::size_t kHead = 6;  // opcode, address, count
constexpr std::size_t kFiller = 2;

// Weights of the kinds, in the order of the table below. A stall costs the
// client its whole time-out, so it is one fault in 25.
struct Weight {
  FaultKind kind;
  std::uint32_t weight;
};
constexpr Weight kWeights[] = {
    {FaultKind::kRefuse, 6},   {FaultKind::kDrop, 6},  {FaultKind::kStall, 1},
    {FaultKind::kFailRead, 6}, {FaultKind::kShort, 6},
};

// Advances x by a fixed odd step and returns a scrambled copy, so the state is a plain counter and
// a seed of 0 works like any other.
std::uint64_t SplitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::string FormatFaultCounts(const FaultCounts& c) {
  return "refuse=" + std::to_string(c.refuse) + " drop=" + std::to_string(c.drop) +
         " stall=" + std::to_string(c.stall) + " fail_read=" + std::to_string(c.fail_read) +
         " short=" + std::to_string(c.short_reply);
}

// Sets seed and rate only when both parts are good; on failure only error is written.
bool ParseFaultSpec(std::string_view text, std::uint64_t& seed, double& rate, std::string& error) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    error = "expected SEED:RATE";
    return false;
  }
  const std::string seed_text(text.substr(0, colon));
  const std::string rate_text(text.substr(colon + 1));
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed_seed = std::strtoull(seed_text.c_str(), &end, 0);
  // strtoull takes "-1" without an error and wraps it to 2^64 - 1, hence the check of the first
  // character.
  if (errno != 0 || *end != '\0' || seed_text[0] == '-' || seed_text[0] == '+') {
    error = "bad seed " + seed_text;
    return false;
  }
  errno = 0;
  const double parsed_rate = std::strtod(rate_text.c_str(), &end);
  // Written as a negated range so that "nan", which strtod accepts, fails it too.
  if (errno != 0 || *end != '\0' || !(parsed_rate >= 0.0 && parsed_rate <= 1.0)) {
    error = "bad rate " + rate_text + " (0 to 1)";
    return false;
  }
  seed = parsed_seed;
  rate = parsed_rate;
  return true;
}

// Restarts the sequence but leaves the pause and the counts alone. Scrambling the start keeps
// streams of one seed from beginning at related states.
void FaultPlan::Configure(std::uint64_t seed, double rate, std::uint64_t stream) {
  std::uint64_t mix = seed ^ (stream * 0xD1B54A32D192ED03ull);
  state_ = SplitMix(mix);
  rate_ = rate;
}

std::uint64_t FaultPlan::Next() {
  return SplitMix(state_);
}

FaultKind FaultPlan::Draw() {
  if (rate_ <= 0.0 || paused_) return FaultKind::kNone;
  // 53 random bits give a uniform fraction in [0, 1).
  const double fraction = static_cast<double>(Next() >> 11) * 0x1.0p-53;
  // The fraction stays below 1, so a rate of 1 makes every unpaused draw a fault.
  if (fraction >= rate_) return FaultKind::kNone;
  std::uint32_t total = 0;
  for (const Weight& w : kWeights) total += w.weight;
  // The weights add up to 25. A pick of 12 loses 6 twice and lands on kStall at 0; 13 arrives
  // there as 1, passes it and gives kFailRead.
  std::uint64_t pick = Next() % total;
  for (const Weight& w : kWeights) {
    if (pick < w.weight) return w.kind;
    pick -= w.weight;
  }
  return FaultKind::kNone;
}

// Finds the record offsets by walking the request, since writes and command bits take up request
// bytes but leave nothing in the reply.
bool FaultPlan::FailOneReadRecord(const std::uint8_t* input, std::size_t input_size,
                                  std::uint8_t* reply, std::size_t reply_size) {
  if (input_size < 7) return false;
  const std::size_t send_length = GetLe16(input);
  const std::size_t end = std::min<std::size_t>(input_size, 4 + send_length);
  const std::uint16_t first = GetBe16(input + 5);
  if (first != kRead && first != kWrite && first != kCommandBits) return false;
  // The records of the reads that the reply holds whole: their offsets.
  std::vector<std::size_t> records;
  std::size_t record = 0;
  // The first opcode follows the 4-byte header and the zero byte. A read there moves p from 5 to
  // 11, and the filler takes it to 13.
  for (std::size_t p = 5; p + kHead <= end; p += kFiller) {
    const std::uint16_t opcode = GetBe16(input + p);
    const std::size_t count = GetBe16(input + p + 4);
    p += kHead;
    if (opcode == kWrite) {
      p += 2 * count;
    } else if (opcode == kRead) {
      const std::size_t size = kHead + 2 * count;
      // A reply cut by its limit may end inside a record; only those before it can be chosen.
      if (record + size > reply_size) break;
      records.push_back(record);
      record += size;
    } else if (opcode != kCommandBits) {
      break;
    }
  }
  // Returns before Next, so a reply without a whole read record uses up no random number.
  if (records.empty()) return false;
  std::uint8_t* chosen = reply + records[Next() % records.size()];
  const std::size_t count = GetBe16(chosen + 4);
  // Only the status and the words change; address and count stay, so the record keeps its length
  // and later ones their offsets.
  chosen[0] = 0x01;
  chosen[1] = 0x01;
  std::memset(chosen + kHead, 0, 2 * count);
  return true;
}

// The remainder is always below reply_size, so 10 bytes become 0 to 9; an empty reply skips the
// division by zero.
std::size_t FaultPlan::ShortLength(std::size_t reply_size) {
  return reply_size == 0 ? 0 : static_cast<std::size_t>(Next() % reply_size);
}

void FaultPlan::Count(FaultKind kind) {
  switch (kind) {
    case FaultKind::kRefuse:
      ++counts_.refuse;
      break;
    case FaultKind::kDrop:
      ++counts_.drop;
      break;
    case FaultKind::kStall:
      ++counts_.stall;
      break;
    case FaultKind::kFailRead:
      ++counts_.fail_read;
      break;
    case FaultKind::kShort:
      ++counts_.short_reply;
      break;
    case FaultKind::kNone:
      break;
  }
}

}  // namespace tovik::emu
