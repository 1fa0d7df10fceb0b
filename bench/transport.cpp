// The cost of one exchange, four ways, in one process and one run against one
// emulated adapter, interleaved round by round so that the machine's drift
// touches all four alike:
//
//   export    a 1-word read through spifns_stream_sequence (call frame, the
//             sequence engine, Tovik_Command)
//   command   the same request through Tovik_Command
//   bare      a bare client taking exactly the steps an exchange needs (lock,
//             connect, open answer, request, reply, close, unlock)
//   piped     the bare client sending its request before it reads the open
//             answer, as the library does
//   socket    the request and its reply on a connection kept open
//
// and, apart from these, Tovik_Command with the capture (LODERA_CAPTURE)
// off and on.
//
// Each figure is the median over the rounds of a round's mean time per
// exchange; the ratios say what the library adds to the floor (export /
// bare, goal 1.05; export / piped, the library's own cost) and what opening
// and serialising add to moving the bytes (bare / socket).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <lodera/spifns.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/last_error.h"
#include "api/library.h"
#include "bare_client.h"
#include "device/byte_order.h"
#include "device/capture.h"
#include "device/command_packet.h"
#include "device/opcodes.h"
#include "device/transport.h"
#include "support/actions.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exchanges per variant and round.
constexpr int kPerRound = 40;

struct Setup {
  std::unique_ptr<lodera::test::TestEnvironment> env;
  std::unique_ptr<tovik::emu::Emulator> emulator;
  std::string path;
  std::string capture_file;
  int stream = -1;
};
Setup* g_setup = nullptr;

void FillReadPacket(lodera::CommandPacket& packet) {
  packet.Clear();
  packet.SetSendLength(7);
  packet.SetReplyLength(8);
  packet.SetOpcode(lodera::tovik::kOpReadMemory);
  packet.SetWord(7, 0x0010);  // address
  packet.SetWord(9, 1);       // one word
}

// A connection kept open for the socket round trips. While it is open the
// adapter serves nobody else, so it lives for one round's batch only.
class OpenConnection {
 public:
  explicit OpenConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::uint8_t answer[4];
    ok_ = fd_ >= 0 &&
          ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::recv(fd_, answer, sizeof answer, 0) == 4 && lodera::bytes::GetLe32(answer) == 0;
    lodera::CommandPacket packet;
    FillReadPacket(packet);
    lodera::bytes::PutLe32(request_, lodera::tovik::kControlCode);
    lodera::bytes::PutLe32(request_ + 4, 8);
    std::memcpy(request_ + 8, packet.bytes, 11);
  }
  ~OpenConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  bool ok() const { return ok_; }
  bool RoundTrip() {
    if (::send(fd_, request_, sizeof request_, MSG_NOSIGNAL) != sizeof request_) return false;
    return ::recv(fd_, reply_, sizeof reply_, 0) == 12;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint8_t request_[8 + 11];
  std::uint8_t reply_[64];
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Runs `exchange` kPerRound times; the mean time per exchange in ns, or a
// negative number when one failed.
template <class Exchange>
double TimeRound(Exchange&& exchange) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kPerRound; ++i) {
    if (!exchange()) return -1;
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerRound;
}

void BM_ExchangeFourWays(benchmark::State& state) {
  if (g_setup == nullptr) {
    state.SkipWithError("no emulated adapter");
    return;
  }
  const std::string& path = g_setup->path;
  unsigned short word = 0;
  SpiAction read = lodera::test::Read(0x0010, 1, &word);
  lodera::CommandPacket packet;
  lodera::CommandPacket reply;
  FillReadPacket(packet);
  reply.Clear();
  lodera::bench::BareClient bare(path);
  lodera::bench::BareClient piped(path, true);

  std::vector<double> exported, command, bare_ns, piped_ns, socket_ns;
  for (auto _ : state) {
    const double e = TimeRound(
        [&] { return spifns_stream_sequence(g_setup->stream, &read, 1) == 0 && word == 0x1234; });
    const double c = TimeRound([&] {
      return lodera::Tovik_Command(packet, path.c_str(), reply) && reply.Word(11) == 0x1234;
    });
    const double b = TimeRound([&] { return bare.Exchange(packet, reply); });
    const double p = TimeRound([&] { return piped.Exchange(packet, reply); });
    double s = -1;
    {
      OpenConnection open(path);
      if (open.ok()) s = TimeRound([&] { return open.RoundTrip(); });
    }
    if (e < 0 || c < 0 || b < 0 || p < 0 || s < 0) {
      state.SkipWithError(e < 0            ? "the export failed"
                          : c < 0          ? "Tovik_Command failed"
                          : b < 0 || p < 0 ? "the bare client failed"
                                           : "the open-socket round trip failed");
      return;
    }
    exported.push_back(e);
    command.push_back(c);
    bare_ns.push_back(b);
    piped_ns.push_back(p);
    socket_ns.push_back(s);
  }
  const double e = Median(exported), c = Median(command), b = Median(bare_ns), p = Median(piped_ns),
               s = Median(socket_ns);
  state.counters["export_ns"] = e;
  state.counters["command_ns"] = c;
  state.counters["bare_ns"] = b;
  state.counters["piped_ns"] = p;
  state.counters["socket_ns"] = s;
  state.counters["export/bare"] = e / b;
  state.counters["export/piped"] = e / p;
  state.counters["command/bare"] = c / b;
  state.counters["bare/socket"] = b / s;
  std::printf(
      "one exchange, %zu rounds of %d each: export %.1f us, Tovik_Command %.1f us, bare client "
      "%.1f us, pipelined bare client %.1f us, open socket %.1f us; export/bare %.3f, "
      "command/bare %.3f, export/piped %.3f, bare/socket %.2f\n",
      exported.size(), kPerRound, e / 1e3, c / 1e3, b / 1e3, p / 1e3, s / 1e3, e / b, c / b, e / p,
      b / s);
}
BENCHMARK(BM_ExchangeFourWays)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The capture's cost (LODERA_CAPTURE): Tovik_Command with capture off and
// with it on, round by round. Off is every host's case: the hook is one
// relaxed load; on, each exchange is also appended to the capture file.
void BM_CaptureOffAndOn(benchmark::State& state) {
  if (g_setup == nullptr || g_setup->capture_file.empty()) {
    state.SkipWithError("no emulated adapter or no capture file");
    return;
  }
  lodera::CommandPacket packet;
  lodera::CommandPacket reply;
  FillReadPacket(packet);
  reply.Clear();
  auto exchange = [&] {
    return lodera::Tovik_Command(packet, g_setup->path.c_str(), reply) && reply.Word(11) == 0x1234;
  };
  std::vector<double> off_ns, on_ns;
  for (auto _ : state) {
    lodera::capture::g_state.store(lodera::capture::State::kOff);
    const double off = TimeRound(exchange);
    lodera::capture::g_state.store(lodera::capture::State::kOn);
    const double on = TimeRound(exchange);
    lodera::capture::g_state.store(lodera::capture::State::kOff);
    if (off < 0 || on < 0) {
      state.SkipWithError("Tovik_Command failed");
      return;
    }
    off_ns.push_back(off);
    on_ns.push_back(on);
  }
  const double off = Median(off_ns), on = Median(on_ns);
  state.counters["off_ns"] = off;
  state.counters["on_ns"] = on;
  state.counters["on/off"] = on / off;
  std::printf(
      "capture, %zu rounds of %d each: Tovik_Command %.1f us with capture off, %.1f us with it "
      "on (+%.1f us, on/off %.3f)\n",
      off_ns.size(), kPerRound, off / 1e3, on / 1e3, (on - off) / 1e3, on / off);
}
BENCHMARK(BM_CaptureOffAndOn)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Sets up the emulated adapter and a stream with port 0 selected; false
// (with the reason printed) when that fails.
bool Prepare(Setup& setup) {
  setup.env = std::make_unique<lodera::test::TestEnvironment>();
  setup.emulator = lodera::test::StartEmulator(*setup.env, {"id=1000"});
  if (setup.emulator == nullptr) return false;
  setup.emulator->KeepLog(false);  // millions of exchanges
  setup.emulator->Control("poke tovik00 0 0x10 0x1234");
  setup.path = setup.emulator->SocketPath("tovik00");
  // The capture file opens with the first exchange; capture stays off but
  // in BM_CaptureOffAndOn's rounds.
  setup.capture_file = setup.env->root() + "/bench.pcapng";
  ::setenv("LODERA_CAPTURE", setup.capture_file.c_str(), 1);
  lodera::LibraryLoad();
  SpiAction select = lodera::test::SetVar("SPIPORT", "0");
  unsigned short word = 0;
  SpiAction read = lodera::test::Read(0x0010, 1, &word);
  if (spifns_stream_init(&setup.stream) != 0 ||
      spifns_stream_sequence(setup.stream, &select, 1) != 0 ||
      spifns_stream_sequence(setup.stream, &read, 1) != 0) {  // the command bits go out once
    std::fprintf(stderr, "bench_transport: %s\n", lodera::ReadLastError().message);
    return false;
  }
  if (lodera::capture::g_state.load() != lodera::capture::State::kOn) setup.capture_file.clear();
  lodera::capture::g_state.store(lodera::capture::State::kOff);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup setup;
  if (Prepare(setup)) g_setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_setup = nullptr;
  if (setup.stream >= 0) spifns_stream_close(setup.stream);
  lodera::LibraryUnload();
  return 0;
}
