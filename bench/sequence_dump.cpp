// A whole-memory dump (65,536 words) through the exports against the
// emulated adapter, next to two replays of the very same request packets in
// the same run, interleaved dump by dump: a bare client that takes only the
// steps every exchange needs (bare_client.h), and Tovik_Command. The first
// ratio (goal 1.05) shows what the library adds on top of the exchanges
// themselves: call frame, checks, packing, the transport's own cost, copying
// the words out and testing every read's status; the second leaves the
// transport out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_client.h"
#include "sequence/session.h"

#include "device/command_packet.h"
#include "device/port_registry.h"
#include "device/transport.h"

namespace lodera::test {
namespace {

constexpr std::uint32_t kDumpWords = 65536;

void BM_Dump65536(benchmark::State& state) {
  // The session provides the emulator and the environment; the dump itself
  // goes through a stream of the exports.
  AdapterSession session;
  int handle = -1;
  if (spifns_stream_init(&handle) != 0) {
    state.SkipWithError("spifns_stream_init failed");
    return;
  }
  SpiAction select = SetVar("SPIPORT", "0");
  if (spifns_stream_sequence(handle, &select, 1) != 0) {
    state.SkipWithError(ReadLastError().message);
    return;
  }
  std::vector<unsigned short> words(kDumpWords);
  // The largest action is 65535 words; the last word comes as a second action.
  std::vector<SpiAction> dump = {Read(0, kDumpWords - 1, words.data()),
                                 Read(kDumpWords - 1, 1, words.data() + kDumpWords - 1)};
  auto run_dump = [&] {
    return spifns_stream_sequence(handle, dump.data(), static_cast<int>(dump.size()));
  };

  // Warm up (the command bits go out once) and record the requests of one dump.
  if (run_dump() != 0) {
    state.SkipWithError(ReadLastError().message);
    return;
  }
  session.ClearLog();
  if (run_dump() != 0) {
    state.SkipWithError(ReadLastError().message);
    return;
  }
  std::vector<CommandPacket> requests;
  for (const auto& bytes : session.Requests()) {
    CommandPacket packet;
    packet.Clear();
    std::copy(bytes.begin(), bytes.end(), packet.bytes);
    requests.push_back(packet);
  }
  session.emulator().KeepLog(false);
  const PortEntry* port = PortRegistry_FindPort(0);
  if (port == nullptr) {
    state.SkipWithError("no port 0");
    return;
  }
  CommandPacket reply;
  bench::BareClient bare(port->device_path);

  using Clock = std::chrono::steady_clock;
  double library_seconds = 0;
  double bare_seconds = 0;
  double client_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (run_dump() != 0) {
      state.SkipWithError(ReadLastError().message);
      break;
    }
    const auto t1 = Clock::now();
    for (CommandPacket& packet : requests) {
      if (!Tovik_Command(packet, port->device_path.c_str(), reply)) {
        state.SkipWithError(ReadLastError().message);
        break;
      }
    }
    const auto t2 = Clock::now();
    for (CommandPacket& packet : requests) {
      if (!bare.Exchange(packet, reply)) {
        state.SkipWithError("the bare client failed");
        break;
      }
    }
    const auto t3 = Clock::now();
    const double library = std::chrono::duration<double>(t1 - t0).count();
    library_seconds += library;
    bare_seconds += std::chrono::duration<double>(t2 - t1).count();
    client_seconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(library);
  }
  spifns_stream_close(handle);

  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDumpWords) * 2);
  state.counters["exchanges"] = static_cast<double>(requests.size());
  state.counters["library_words/s"] = kDumpWords * n / library_seconds;
  state.counters["bare_words/s"] = kDumpWords * n / bare_seconds;
  state.counters["library/bare"] = library_seconds / bare_seconds;
  state.counters["library/client"] = library_seconds / client_seconds;
  std::printf(
      "65536-word dump: %zu exchanges, library %.2f ms, bare client %.2f ms, Tovik_Command "
      "replay %.2f ms; library/bare client %.3f, library/Tovik_Command %.3f\n",
      requests.size(), 1e3 * library_seconds / n, 1e3 * client_seconds / n, 1e3 * bare_seconds / n,
      library_seconds / client_seconds, library_seconds / bare_seconds);
}
BENCHMARK(BM_Dump65536)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lodera::test

BENCHMARK_MAIN();
