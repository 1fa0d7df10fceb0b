// One process of the load test: THREADS threads (default 4), each on a
// stream of its own, on adapter port (PROCESS * THREADS + thread) % 2, in a
// range of 2048 words of its own, writing patterns and reading them back
// until the time is up. Then every stream is closed and the process counts
// what it still has open: streams, and mappings of files in the library's
// namespace directory. One line on standard output:
//   done ops=N exchanges_failed=N mismatched=N bad_codes=N words=N streams=N mappings=N
//
//   load_worker PROCESS SECONDS [THREADS [faults]]
//
// With "faults" the adapters inject faults: calls may fail, but only with
// 515, 516 or 517 (bad_codes counts the others), a failed write may or may
// not have reached the chip, and every read that succeeds must still find
// what this thread wrote. The final read of the whole range is retried until
// it succeeds.
#include <lodera/spifns.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "memory_model.h"

namespace {

constexpr std::uint32_t kRange = 2048;  // words per thread

struct Totals {
  std::atomic<std::uint64_t> ops{0}, failed{0}, mismatched{0}, bad_codes{0}, words{0};
};

bool g_faults = false;

std::uint64_t Mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Counts a failed call; without faults, or with an unexpected code, it is
// also shown.
void Failed(const char* what, Totals& totals) {
  ++totals.failed;
  unsigned value = 0;
  const char* message = nullptr;
  const int code = spifns_get_last_error32(&value, &message);
  const bool expected = code == 515 || code == 516 || code == 517;
  if (g_faults && expected) return;
  if (g_faults) ++totals.bad_codes;
  std::fprintf(stderr, "load_worker: %s failed: %d %s\n", what, code, message ? message : "");
}

void Run(int slot, std::chrono::steady_clock::time_point end, Totals& totals) {
  int stream = -1;
  if (spifns_stream_init(&stream) != 0) {
    Failed("stream_init", totals);
    return;
  }
  const std::string port = std::to_string(slot % 2);
  SpiAction select{};
  select.type = SpiAction::SetVar;
  select.name = "SPIPORT";
  select.value = port.c_str();
  if (spifns_stream_sequence(stream, &select, 1) != 0) {
    Failed("select", totals);
    spifns_stream_close(stream);
    return;
  }
  const std::uint32_t base = static_cast<std::uint32_t>(slot) * kRange;
  lodera::test::MemoryModel model(kRange);
  std::vector<unsigned short> out(kRange), in(kRange);
  std::uint64_t state = static_cast<std::uint64_t>(slot) * 7919u + 1;
  std::uint16_t generation = 0;
  auto transfer = [&](int type, std::uint32_t offset, std::uint32_t length, unsigned short* data) {
    SpiAction action{};
    action.type = static_cast<SpiAction::SpiActionType>(type);
    action.address = base + offset;
    action.length = length;
    action.data = data;
    ++totals.ops;
    if (spifns_stream_sequence(stream, &action, 1) != 0) {
      Failed(type == SpiAction::Write ? "write" : "read", totals);
      if (type == SpiAction::Write) model.MaybeWritten(offset, data, length);
      return false;
    }
    totals.words += length;
    return true;
  };
  auto check = [&](std::uint32_t offset, std::uint32_t length, int tries) {
    for (auto& w : in) w = 0xDEAD;
    bool read = false;
    while (!read && tries-- > 0) read = transfer(SpiAction::Read, offset, length, in.data());
    if (!read) return;
    const std::string mismatch = model.Read(offset, in.data(), length);
    if (!mismatch.empty()) {
      ++totals.mismatched;
      std::fprintf(stderr, "load_worker: slot %d: %s\n", slot, mismatch.c_str());
    }
  };
  while (std::chrono::steady_clock::now() < end) {
    const std::uint32_t length = 1 + static_cast<std::uint32_t>(Mix(state) % 600);
    const std::uint32_t offset = static_cast<std::uint32_t>(Mix(state) % (kRange - length + 1));
    ++generation;
    for (std::uint32_t i = 0; i < length; ++i) {
      out[i] = static_cast<unsigned short>((slot << 11) ^ (generation * 31u) ^ (offset + i));
    }
    if (transfer(SpiAction::Write, offset, length, out.data())) {
      model.Written(offset, out.data(), length);
    }
    check(offset, length, 1);
    if (Mix(state) % 16 == 0) {
      // Now and then a variable and a processor-state query between them.
      ++totals.ops;
      const spifns_xap_state xap = spifns_stream_halvane_xap_stopped(stream);
      if (xap == SPIFNS_XAP_FAILED) {
        Failed("xap_stopped", totals);
      } else if (xap != SPIFNS_XAP_RUNNING) {
        ++totals.mismatched;
      }
    }
  }
  check(0, kRange, g_faults ? 50 : 1);  // the whole range, at the end
  spifns_stream_close(stream);
}

// Mappings of files in the namespace directory that this process still has,
// besides the process's own last-error block ("TLS Memory" and the process
// id), which holds the threads' last errors until the library is unloaded.
int NamespaceMappings() {
  const char* runtime = std::getenv("LODERA_RUNTIME_DIR");
  if (runtime == nullptr) return -1;
  const std::string dir = std::string(runtime) + "/lodera/";
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    if (line.find(dir) == std::string::npos ||
        line.find(dir + "TLS Memory ") != std::string::npos) {
      continue;
    }
    ++count;
    std::fprintf(stderr, "load_worker: still mapped: %s\n", line.c_str());
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: load_worker PROCESS SECONDS [THREADS]\n");
    return 2;
  }
  const int process = std::atoi(argv[1]);
  const double seconds = std::strtod(argv[2], nullptr);
  const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  g_faults = argc > 4 && std::string(argv[4]) == "faults";
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  Totals totals;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(Run, process * threads + t, end, std::ref(totals));
  }
  for (auto& w : workers) w.join();
  std::printf(
      "done ops=%llu exchanges_failed=%llu mismatched=%llu bad_codes=%llu words=%llu streams=%d "
      "mappings=%d\n",
      static_cast<unsigned long long>(totals.ops.load()),
      static_cast<unsigned long long>(totals.failed.load()),
      static_cast<unsigned long long>(totals.mismatched.load()),
      static_cast<unsigned long long>(totals.bad_codes.load()),
      static_cast<unsigned long long>(totals.words.load()), spifns_count_streams(),
      NamespaceMappings());
  std::fflush(stdout);
  return 0;
}
