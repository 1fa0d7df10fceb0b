// Seeded faults of an emulated adapter: with a seed and a rate, each
// connection (the library opens one per exchange) draws, with probability
// RATE, one fault from a small pseudo-random generator, so that the same seed
// and the same requests give the same faults on every run.
//
//   refuse     the open is answered busy (EBUSY)           -> 515 at the library
//   drop       the connection closes once the adapter has run
//              the request, before its reply                -> 516 Driver IO failed
//   stall      the reply comes 1100 ms late, after the
//              library's 1000 ms time-out (the request ran) -> 516 Driver IO timed out
//   fail_read  one read record of a batch answers 0x0101
//              with zero words (the rest ran)               -> 517
//   short      the reply is cut to fewer bytes than the
//              adapter answered (the request ran)
//
// A stall costs the client a second, so it is rare among the faults. A fault
// that does not fit its exchange turns into the next one that does: a
// fail_read without a read record in the reply becomes short, a short of an
// empty reply becomes drop. The counts are of the faults as injected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::emu {

enum class FaultKind { kNone, kRefuse, kDrop, kStall, kFailRead, kShort };

struct FaultCounts {
  std::uint64_t refuse = 0;
  std::uint64_t drop = 0;
  std::uint64_t stall = 0;
  std::uint64_t fail_read = 0;
  std::uint64_t short_reply = 0;

  std::uint64_t total() const { return refuse + drop + stall + fail_read + short_reply; }
  bool operator==(const FaultCounts&) const = default;
};

// "refuse=N drop=N stall=N fail_read=N short=N", as the control line
// "faults NAME" answers and tovik-emu prints at its end.
std::string FormatFaultCounts(const FaultCounts& counts);

// "SEED:RATE": SEED a decimal or 0x-hexadecimal 64-bit number, RATE a
// decimal fraction from 0 to 1 (0 switches the faults off).
bool ParseFaultSpec(std::string_view text, std::uint64_t& seed, double& rate, std::string& error);

// The faults of one adapter. Not thread-safe: the emulator's server thread
// owns it.
class FaultPlan {
 public:
  static constexpr std::uint32_t kStallMs = 1100;

  // A rate of 0 ends the faults; the counts stay. `stream` tells adapters of
  // one emulator apart, so that each draws its own sequence from one seed.
  void Configure(std::uint64_t seed, double rate, std::uint64_t stream = 0);
  // While paused no fault is drawn and the generator does not advance.
  void Pause(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }
  double rate() const { return rate_; }

  // The fault of a new connection: kNone most of the time.
  FaultKind Draw();

  // Turns one read record of a batch reply into a failed one (status 0x0101,
  // its words zero). `input` is the driver's input buffer (4-byte header,
  // then the send-length bytes), `reply` the adapter's reply bytes. False
  // when the reply holds no read record.
  bool FailOneReadRecord(const std::uint8_t* input, std::size_t input_size, std::uint8_t* reply,
                         std::size_t reply_size);
  // A length from 0 to reply_size - 1 (reply_size > 0).
  std::size_t ShortLength(std::size_t reply_size);

  void Count(FaultKind kind);
  const FaultCounts& counts() const { return counts_; }

 private:
  std::uint64_t Next();

  std::uint64_t state_ = 0;
  double rate_ = 0;
  bool paused_ = false;
  FaultCounts counts_;
};

}  // namespace tovik::emu
