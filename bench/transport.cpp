// The cost of one exchange through the whole transport (Tovik_Command: the
// adapter's named mutex, a new connection with its open answer, the request,
// the reply, the close) against the emulated adapter, next to a bare round
// trip of the same request bytes on a connection kept open, in the same run
// and against the same emulator. The ratio counter says what the per-exchange
// open and serialisation cost on top of moving the bytes.
//
// The request is a batch of one 1-word read: send length 7, reply length 8.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "device/byte_order.h"
#include "device/command_packet.h"
#include "device/opcodes.h"
#include "device/transport.h"
#include "support/test_env.h"

namespace {

struct Setup {
  lodera::test::TestEnvironment env;
  std::unique_ptr<tovik::emu::Emulator> emulator;
  std::string path;
};
Setup* g_setup = nullptr;

// Per-exchange time of the bare round trip, left by its benchmark for the
// transport's ratio (benchmarks run in the order they are registered).
double g_bare_ns = 0;

void FillReadPacket(lodera::CommandPacket& packet) {
  packet.Clear();
  packet.SetSendLength(7);
  packet.SetReplyLength(8);
  packet.SetOpcode(lodera::tovik::kOpReadMemory);
  packet.SetWord(7, 0x0010);  // address
  packet.SetWord(9, 1);       // one word
}

class BareConnection {
 public:
  explicit BareConnection(const std::string& path) {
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
  ~BareConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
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

double MeasureBareNs(int rounds) {
  BareConnection bare(g_setup->path);
  if (!bare.ok()) return 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) bare.RoundTrip();
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}

void BM_BareSocketRoundTrip(benchmark::State& state) {
  BareConnection bare(g_setup->path);
  if (!bare.ok()) {
    state.SkipWithError("cannot connect to the emulated adapter");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!bare.RoundTrip()) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  g_bare_ns = spent.count() / static_cast<double>(state.iterations());
  state.counters["exchange_ns"] = g_bare_ns;
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

void BM_TovikCommandRead1(benchmark::State& state) {
  lodera::CommandPacket packet;
  lodera::CommandPacket reply;
  FillReadPacket(packet);
  reply.Clear();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!lodera::Tovik_Command(packet, g_setup->path.c_str(), reply)) {
      state.SkipWithError("Tovik_Command failed");
      return;
    }
    benchmark::DoNotOptimize(reply.bytes[11]);
  }
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  double transport_ns = spent.count() / static_cast<double>(state.iterations());
  if (g_bare_ns == 0) g_bare_ns = MeasureBareNs(2000);  // run on its own (a filter)
  state.counters["exchange_ns"] = transport_ns;
  state.counters["bare_ns"] = g_bare_ns;
  state.counters["ratio"] = g_bare_ns > 0 ? transport_ns / g_bare_ns : 0;
}
BENCHMARK(BM_TovikCommandRead1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup setup;
  setup.emulator = lodera::test::StartEmulator(setup.env, {"id=1000"});
  setup.emulator->KeepLog(false);  // millions of exchanges
  setup.emulator->Control("poke tovik00 0 0x10 0x1234");
  setup.path = setup.emulator->SocketPath("tovik00");
  g_setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_setup = nullptr;
  return 0;
}
