// Thousands of mixed calls through liblodera.so against an emulated adapter
// that injects seeded faults. For every call:
//   - its result agrees with the faults injected during it: no fault, then
//     success with no last error; a fault, then failure with the code that
//     fault gives (515 refused open, 516 dropped or timed-out exchange, 517
//     failed or short read record, short processor-state or HVCMD answer);
//   - every word a successful read returns is one the test wrote there (or
//     may have written, when an earlier call failed halfway): data never
//     comes from another exchange, a missing reply never reads as data;
//   - after a failure, the same kind of call succeeds once the faults pause.
//
// Settings: LODERA_STRESS_ITERATIONS (default 3000), LODERA_STRESS_SEED,
// LODERA_STRESS_RATE (default 0.04). The summary line starts "stress:".
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator.h"
#include "faults.h"
#include "memory_model.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

using ::tovik::emu::FaultCounts;

constexpr std::uint32_t kWords = 0x4000;  // the part of chip memory the test uses
constexpr int kMaxFailuresShown = 10;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

double EnvRate(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

struct LastError {
  int code = 0;
  unsigned value = 0;
  std::string message;
};

LastError ReadError() {
  LastError e;
  const char* message = nullptr;
  e.code = spifns_get_last_error32(&e.value, &message);
  e.message = message != nullptr ? message : "";
  return e;
}

FaultCounts Minus(const FaultCounts& a, const FaultCounts& b) {
  return {a.refuse - b.refuse, a.drop - b.drop, a.stall - b.stall, a.fail_read - b.fail_read,
          a.short_reply - b.short_reply};
}

// The code and a part of the message that a single fault of each kind gives.
struct Expected {
  int code;
  const char* text;
};
Expected ExpectedFor(const FaultCounts& f, const char* short_text) {
  if (f.refuse) return {515, "Unable to open USB driver"};
  if (f.drop) return {516, "Driver IO failed"};
  if (f.stall) return {516, "Driver IO timed out"};
  if (f.fail_read) return {517, "Read failed on USB-SPI"};
  return {517, short_text};
}

class FaultStress : public testing::Test {
 protected:
  void SetUp() override {
    emu_ = StartEmulator(env_, {"id=7,fw=0x0200"});
    emu_->KeepLog(false);
    name_ = emu_->AdapterNames().at(0);
    ASSERT_EQ(spifns_stream_init(&stream_), 0) << ReadError().message;
    SpiAction select{};
    select.type = SpiAction::SetVar;
    select.name = "SPIPORT";
    select.value = "0";
    ASSERT_EQ(spifns_stream_sequence(stream_, &select, 1), 0) << ReadError().message;
    ASSERT_EQ(spifns_stream_hvcmd_init(stream_, 0x1234, 0x0005), 0) << ReadError().message;
  }
  void TearDown() override { spifns_stream_close(stream_); }

  std::string Control(const std::string& command, const std::string& arguments = "") {
    return emu_->Control(command + " " + name_ + (arguments.empty() ? "" : " " + arguments));
  }

  TestEnvironment env_;
  std::unique_ptr<::tovik::emu::Emulator> emu_;
  std::string name_;
  int stream_ = -1;
};

// One call of the mix, with what the test needs to judge it.
struct Call {
  enum Kind { kSequence, kHvcmd, kXap } kind = kSequence;
  std::vector<SpiAction> actions;
  std::vector<std::vector<unsigned short>> buffers;  // one per read or write action
  std::vector<unsigned short> hvcmd;
  std::uint32_t low = kWords, high = 0;  // the span of chip memory it touches
};

TEST_F(FaultStress, EveryCallAgreesWithTheFaultsInjected) {
  const std::uint64_t iterations = EnvNumber("LODERA_STRESS_ITERATIONS", 3000);
  const std::uint64_t seed = EnvNumber("LODERA_STRESS_SEED", 0x5EED);
  const double rate = EnvRate("LODERA_STRESS_RATE", 0.04);
  emu_->SetFaults(seed, rate);

  TestRandom random(seed ^ 0xC0FFEE);
  MemoryModel memory(kWords);
  std::uint16_t generation = 0;
  bool xap_stopped = false;
  const char* clocks[] = {"100", "500", "1000", "4000", "250.5"};
  const char* bits[] = {"0", "0x12", "0x34", "7"};

  std::uint64_t calls = 0, failures = 0, recoveries = 0, words_read = 0, words_written = 0;
  int problems = 0;
  auto problem = [&](const std::string& what) {
    if (++problems <= kMaxFailuresShown) ADD_FAILURE() << what;
  };
  const auto started = std::chrono::steady_clock::now();

  for (std::uint64_t i = 0; i < iterations && problems < kMaxFailuresShown; ++i) {
    Call call;
    const unsigned pick = random.Range(0, 99);
    call.kind = pick < 70 ? Call::kSequence : pick < 85 ? Call::kHvcmd : Call::kXap;
    if (call.kind == Call::kSequence) {
      const unsigned count = random.Range(1, 5);
      call.buffers.reserve(count);
      for (unsigned a = 0; a < count; ++a) {
        SpiAction action{};
        const unsigned what = random.Range(0, 99);
        if (what >= 90) {
          action.type = SpiAction::SetVar;
          if (random.Chance(60)) {
            action.name = "SPICLOCK";
            action.value = clocks[random.Range(0, 4)];
          } else {
            action.name = "SPICMDBITS";
            action.value = bits[random.Range(0, 3)];
          }
          call.actions.push_back(action);
          continue;
        }
        const unsigned size_class = random.Range(0, 99);
        const std::uint32_t length = size_class < 70   ? random.Range(1, 64)
                                     : size_class < 95 ? random.Range(65, 600)
                                                       : random.Range(601, 1500);
        const std::uint32_t address = random.Range(0, kWords - length);
        action.type = what < 45 ? SpiAction::Write : SpiAction::Read;
        action.address = address;
        action.length = length;
        call.buffers.emplace_back(length);
        auto& buffer = call.buffers.back();
        if (action.type == SpiAction::Write) {
          ++generation;
          for (std::uint32_t w = 0; w < length; ++w) {
            // Distinct per write and per word, so a word of another
            // exchange is recognised.
            buffer[w] = static_cast<unsigned short>(generation * 40503u + (address + w) * 7u);
          }
        } else {
          for (auto& w : buffer) w = 0xDEAD;
        }
        action.data = buffer.data();
        call.low = std::min(call.low, address);
        call.high = std::max(call.high, address + length);
        call.actions.push_back(action);
      }
    } else if (call.kind == Call::kHvcmd) {
      call.hvcmd.resize(random.Range(0, 60));
      for (auto& w : call.hvcmd) w = static_cast<unsigned short>(random.Next());
    } else if (random.Chance(20)) {
      xap_stopped = !xap_stopped;
      ASSERT_EQ(Control("xap", xap_stopped ? "0 stopped" : "0 running"), "ok");
    }

    // Runs the call; false when it failed. `check` judges a success.
    auto run = [&](Call& c, std::string& bad) -> bool {
      bad.clear();
      spifns_clear_last_error();
      if (c.kind == Call::kHvcmd) {
        std::vector<unsigned short> words = c.hvcmd;
        if (spifns_stream_hvcmd_cmd(stream_, words.data(),
                                    static_cast<unsigned short>(words.size()), 1) != 0) {
          return false;
        }
        for (std::size_t w = 0; w < words.size(); ++w) {
          if (words[w] != static_cast<unsigned short>(~c.hvcmd[w])) {
            bad = "HVCMD answer word " + std::to_string(w) + " is not the adapter's";
            break;
          }
        }
        return true;
      }
      if (c.kind == Call::kXap) {
        const spifns_xap_state state = spifns_stream_halvane_xap_stopped(stream_);
        if (state == SPIFNS_XAP_FAILED) return false;
        if (state != (xap_stopped ? SPIFNS_XAP_STOPPED : SPIFNS_XAP_RUNNING)) {
          bad = "processor state " + std::to_string(state) + " is not the adapter's";
        }
        return true;
      }
      for (auto& buffer : c.buffers) {
        bool is_read = false;
        for (const auto& a : c.actions) {
          if (a.type == SpiAction::Read && a.data == buffer.data()) is_read = true;
        }
        if (is_read) {
          for (auto& w : buffer) w = 0xDEAD;
        }
      }
      if (spifns_stream_sequence(stream_, c.actions.data(), static_cast<int>(c.actions.size())) !=
          0) {
        return false;
      }
      // The adapter holds the stream's command bits once a read (write) went
      // out after the bits last changed: a failed exchange in between must
      // not have left it with old ones.
      int last_bits = -1, last_read = -1, last_write = -1;
      for (int k = 0; k < static_cast<int>(c.actions.size()); ++k) {
        const SpiAction& a = c.actions[static_cast<std::size_t>(k)];
        if (a.type == SpiAction::SetVar && std::string(a.name) == "SPICMDBITS") last_bits = k;
        if (a.type == SpiAction::Read) last_read = k;
        if (a.type == SpiAction::Write) last_write = k;
      }
      const std::string state = Control("state");
      auto adapter_bits = [&](const char* key) {
        const std::size_t at = state.find(key);
        return at == std::string::npos
                   ? -1L
                   : std::strtol(state.c_str() + at + std::strlen(key), nullptr, 16);
      };
      if (last_read > last_bits &&
          adapter_bits(" read_bits=") !=
              std::strtol(spifns_stream_getvar(stream_, "SPICMDREADBITS"), nullptr, 16)) {
        bad = "the adapter's read bits are not the stream's: " + state;
      }
      if (last_write > last_bits &&
          adapter_bits(" write_bits=") !=
              std::strtol(spifns_stream_getvar(stream_, "SPICMDWRITEBITS"), nullptr, 16)) {
        bad = "the adapter's write bits are not the stream's: " + state;
      }
      // In order, as the adapter ran them.
      for (const auto& a : c.actions) {
        if (a.type == SpiAction::Write) {
          memory.Written(a.address, a.data, a.length);
          words_written += a.length;
        } else if (a.type == SpiAction::Read) {
          std::string mismatch = memory.Read(a.address, a.data, a.length);
          words_read += a.length;
          if (!mismatch.empty() && bad.empty()) bad = "read data: " + mismatch;
        }
      }
      return true;
    };
    auto maybe_written = [&](const Call& c) {
      for (const auto& a : c.actions) {
        if (a.type == SpiAction::Write) memory.MaybeWritten(a.address, a.data, a.length);
      }
    };
    const char* short_text = call.kind == Call::kHvcmd ? "HVCMD failed on USB-SPI device"
                             : call.kind == Call::kXap ? "xap_stopped failed on USB-SPI device"
                                                       : "Read failed on USB-SPI";

    const FaultCounts before = emu_->Faults(name_);
    std::string bad;
    const bool ok = run(call, bad);
    const FaultCounts injected = Minus(emu_->Faults(name_), before);
    const LastError error = ReadError();
    ++calls;
    const std::string where = "call " + std::to_string(i) + " (kind " + std::to_string(call.kind) +
                              ", faults " + ::tovik::emu::FormatFaultCounts(injected) + "): ";
    if (!bad.empty()) problem(where + bad);
    if (injected.total() == 0) {
      if (!ok)
        problem(where + "failed without a fault: " + std::to_string(error.code) + " " +
                error.message);
      else if (error.code != 0)
        problem(where + "succeeded but recorded " + std::to_string(error.code) + " " +
                error.message);
      continue;
    }
    if (ok) {
      problem(where + "succeeded although a fault was injected");
      continue;
    }
    ++failures;
    maybe_written(call);
    if (injected.total() == 1) {
      const Expected expected = ExpectedFor(injected, short_text);
      if (error.code != expected.code || error.message.find(expected.text) == std::string::npos) {
        problem(where + "expected " + std::to_string(expected.code) + " \"" + expected.text +
                "\", got " + std::to_string(error.code) + " " + error.message);
      }
    } else if (error.code != 515 && error.code != 516 && error.code != 517) {
      problem(where + "failed with " + std::to_string(error.code) + " " + error.message);
    }

    // With the faults paused the next call of the same kind succeeds; for a
    // sequence it reads back the span the failed call touched.
    ASSERT_EQ(Control("faults", "pause"), "ok");
    Call probe;
    probe.kind = call.kind;
    probe.hvcmd = call.hvcmd;
    if (call.kind == Call::kSequence) {
      const std::uint32_t low = call.low < call.high ? call.low : 0;
      const std::uint32_t high = call.low < call.high ? call.high : 1;
      probe.buffers.emplace_back(high - low);
      SpiAction read{};
      read.type = SpiAction::Read;
      read.address = low;
      read.length = high - low;
      read.data = probe.buffers.back().data();
      probe.actions.push_back(read);
    }
    std::string probe_bad;
    const bool probe_ok = run(probe, probe_bad);
    ASSERT_EQ(Control("faults", "resume"), "ok");
    if (!probe_ok) {
      const LastError e = ReadError();
      problem(where + "the next call failed with faults paused: " + std::to_string(e.code) + " " +
              e.message);
    } else if (!probe_bad.empty()) {
      problem(where + "the next call: " + probe_bad);
    } else {
      ++recoveries;
    }
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const FaultCounts total = emu_->Faults(name_);
  const ::tovik::emu::AdapterStats stats = emu_->Stats(name_);
  std::printf(
      "stress: seed=0x%llx rate=%.3f calls=%llu exchanges=%llu failed_calls=%llu "
      "recovered=%llu words_written=%llu words_read=%llu faults: %s seconds=%.1f\n",
      static_cast<unsigned long long>(seed), rate, static_cast<unsigned long long>(calls),
      static_cast<unsigned long long>(stats.exchanges), static_cast<unsigned long long>(failures),
      static_cast<unsigned long long>(recoveries), static_cast<unsigned long long>(words_written),
      static_cast<unsigned long long>(words_read), ::tovik::emu::FormatFaultCounts(total).c_str(),
      seconds);
  EXPECT_EQ(problems, 0);
  EXPECT_EQ(failures, recoveries);
  if (iterations >= 1000) {
    // Enough calls for every kind of fault to have come up at this rate.
    EXPECT_GT(total.refuse, 0u);
    EXPECT_GT(total.drop, 0u);
    EXPECT_GT(total.fail_read, 0u);
    EXPECT_GT(total.short_reply, 0u);
  }
}

}  // namespace
}  // namespace lodera::test
