// One process of the load test: THREADS threads (default 4), each on a
// stream of its own, on adapter port (PROCESS * THREADS + thread) % 2, in a
// range of 2048 words of its own, writing patterns and reading them back
// until the time is up. Then every stream is closed and the process counts
// what it still has open: streams, and mappings of files in the library's
// namespace directory. One line on standard output:
//   done ops=N exchanges_failed=N mismatched=N words=N streams=N mappings=N
//
//   load_worker PROCESS SECONDS [THREADS]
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

namespace {

constexpr std::uint32_t kRange = 2048;  // words per thread

struct Totals {
  std::atomic<std::uint64_t> ops{0}, failed{0}, mismatched{0}, words{0};
};

std::uint64_t Mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Report(const char* what) {
  unsigned value = 0;
  const char* message = nullptr;
  const int code = spifns_get_last_error32(&value, &message);
  std::fprintf(stderr, "load_worker: %s failed: %d %s\n", what, code, message ? message : "");
}

void Run(int slot, std::chrono::steady_clock::time_point end, Totals& totals) {
  int stream = -1;
  if (spifns_stream_init(&stream) != 0) {
    Report("stream_init");
    ++totals.failed;
    return;
  }
  const std::string port = std::to_string(slot % 2);
  SpiAction select{};
  select.type = SpiAction::SetVar;
  select.name = "SPIPORT";
  select.value = port.c_str();
  if (spifns_stream_sequence(stream, &select, 1) != 0) {
    Report("select");
    ++totals.failed;
    spifns_stream_close(stream);
    return;
  }
  const std::uint32_t base = static_cast<std::uint32_t>(slot) * kRange;
  std::vector<unsigned short> model(kRange, 0);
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
      Report(type == SpiAction::Write ? "write" : "read");
      ++totals.failed;
      return false;
    }
    totals.words += length;
    return true;
  };
  auto check = [&](std::uint32_t offset, std::uint32_t length) {
    for (auto& w : in) w = 0xDEAD;
    if (!transfer(SpiAction::Read, offset, length, in.data())) return;
    for (std::uint32_t i = 0; i < length; ++i) {
      if (in[i] != model[offset + i]) {
        ++totals.mismatched;
        return;
      }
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
      for (std::uint32_t i = 0; i < length; ++i) model[offset + i] = out[i];
    }
    check(offset, length);
    if (Mix(state) % 16 == 0) {
      // Now and then a variable and a processor-state query between them.
      ++totals.ops;
      if (spifns_stream_halvane_xap_stopped(stream) != SPIFNS_XAP_RUNNING) {
        Report("xap_stopped");
        ++totals.failed;
      }
    }
  }
  check(0, kRange);  // the whole range, at the end
  spifns_stream_close(stream);
}

// Mappings of files in the namespace directory that this process still has.
int NamespaceMappings() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return -1;
  const std::string dir = std::string(runtime) + "/lodera/";
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(maps, line)) {
    if (line.find(dir) != std::string::npos) ++count;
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
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  Totals totals;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(Run, process * threads + t, end, std::ref(totals));
  }
  for (auto& w : workers) w.join();
  std::printf(
      "done ops=%llu exchanges_failed=%llu mismatched=%llu words=%llu streams=%d mappings=%d\n",
      static_cast<unsigned long long>(totals.ops.load()),
      static_cast<unsigned long long>(totals.failed.load()),
      static_cast<unsigned long long>(totals.mismatched.load()),
      static_cast<unsigned long long>(totals.words.load()), spifns_count_streams(),
      NamespaceMappings());
  std::fflush(stdout);
  return 0;
}
