// Exchanges per second on one and on two adapters for 1, 2, 4 and 8 workers,
// each worker a process of its own or a thread of one process, every worker
// running Tovik_Command (a 1-word read) as fast as the adapter's mutex lets
// it. One adapter's figure should hardly move from 1 worker to 8: the mutex
// hands the adapter on without waking every waiter. With two adapters each
// worker uses adapter (its number mod 2), and each adapter has an emulator
// process of its own, so that the two are served in parallel as two real
// adapters would be.
//
// Each benchmark iteration is one window of kWindow; the table at the end
// gives every configuration's rate and its ratio to the 1-worker rate of the
// same kind.
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/library.h"
#include "device/command_packet.h"
#include "device/opcodes.h"
#include "device/transport.h"
#include "support/emu_process.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWindow = std::chrono::milliseconds(100);
constexpr int kProcesses = 0;
constexpr int kThreads = 1;

struct Setup {
  std::unique_ptr<lodera::test::TestEnvironment> env;
  lodera::test::EmulatorProcess emulators[2];
  std::string paths[2];
};
Setup* g_setup = nullptr;

// (adapters, kind, workers) -> exchanges and seconds over all iterations.
std::map<std::tuple<int, int, int>, std::pair<double, double>> g_results;

// Exchanges until `until`; -1 when one failed.
long Work(const std::string& path, Clock::time_point until) {
  lodera::CommandPacket packet;
  packet.Clear();
  packet.SetSendLength(7);
  packet.SetReplyLength(8);
  packet.SetOpcode(lodera::tovik::kOpReadMemory);
  packet.SetWord(7, 0x0010);
  packet.SetWord(9, 1);
  lodera::CommandPacket reply;
  long done = 0;
  while (Clock::now() < until) {
    if (!lodera::Tovik_Command(packet, path.c_str(), reply)) return -1;
    ++done;
  }
  return done;
}

// One window with `workers` child processes; the exchanges, or -1.
long WindowOfProcesses(int adapters, int workers) {
  int start[2], results[2];
  if (::pipe(start) != 0) return -1;
  if (::pipe(results) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < workers; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      ::close(results[0]);
      char go = 0;
      long done = -1;
      if (::read(start[0], &go, 1) == 1)
        done = Work(g_setup->paths[i % adapters], Clock::now() + kWindow);
      (void)!::write(results[1], &done, sizeof done);
      ::_exit(0);
    }
    if (child > 0) children.push_back(child);
  }
  ::close(start[0]);
  ::close(results[1]);
  const std::string go(children.size(), 'g');
  (void)!::write(start[1], go.data(), go.size());
  ::close(start[1]);
  long total = children.size() == static_cast<std::size_t>(workers) ? 0 : -1;
  for (std::size_t i = 0; i < children.size(); ++i) {
    long done = -1;
    if (::read(results[0], &done, sizeof done) != sizeof done || done < 0) total = -1;
    if (total >= 0) total += done;
  }
  ::close(results[0]);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  return total;
}

// One window with `workers` threads of this process; the exchanges, or -1.
long WindowOfThreads(int adapters, int workers) {
  std::atomic<bool> go{false};
  std::vector<long> done(workers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      done[i] = Work(g_setup->paths[i % adapters], Clock::now() + kWindow);
    });
  }
  go = true;
  long total = 0;
  for (int i = 0; i < workers; ++i) {
    threads[i].join();
    if (done[i] < 0 || total < 0) {
      total = -1;
    } else {
      total += done[i];
    }
  }
  return total;
}

void BM_Contention(benchmark::State& state) {
  if (g_setup == nullptr) {
    state.SkipWithError("no emulated adapters (is tovik-emu built?)");
    return;
  }
  const int adapters = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const int workers = static_cast<int>(state.range(2));
  double exchanges = 0;
  double seconds = 0;
  for (auto _ : state) {
    const long done = kind == kProcesses ? WindowOfProcesses(adapters, workers)
                                         : WindowOfThreads(adapters, workers);
    if (done < 0) {
      state.SkipWithError("an exchange failed");
      return;
    }
    const double window = std::chrono::duration<double>(kWindow).count();
    state.SetIterationTime(window);
    exchanges += static_cast<double>(done);
    seconds += window;
  }
  state.counters["exchanges/s"] = exchanges / seconds;
  auto& result = g_results[{adapters, kind, workers}];
  result.first += exchanges;
  result.second += seconds;
}
BENCHMARK(BM_Contention)
    ->ArgNames({"adapters", "threads", "workers"})
    ->ArgsProduct({{1, 2}, {kProcesses, kThreads}, {1, 2, 4, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrintTable() {
  if (g_results.empty()) return;
  std::printf("\nexchanges per second (ratio to 1 worker of the same kind)\n");
  std::printf("%-8s %-22s %-22s %-22s %-22s\n", "workers", "1 adapter, processes",
              "1 adapter, threads", "2 adapters, processes", "2 adapters, threads");
  for (int workers : {1, 2, 4, 8}) {
    std::printf("%-8d", workers);
    for (int adapters : {1, 2}) {
      for (int kind : {kProcesses, kThreads}) {
        auto rate = [&](int n) {
          auto found = g_results.find({adapters, kind, n});
          return found == g_results.end() || found->second.second == 0
                     ? 0.0
                     : found->second.first / found->second.second;
        };
        const double base = rate(1);
        char cell[32];
        std::snprintf(cell, sizeof cell, "%.0f (%.2f)", rate(workers),
                      base > 0 ? rate(workers) / base : 0.0);
        std::printf(" %-22s", cell);
      }
    }
    std::printf("\n");
  }
}

bool Prepare(Setup& setup) {
  setup.env = std::make_unique<lodera::test::TestEnvironment>();
  const char* specs[2] = {"id=1000,name=tovik00", "id=2000,name=tovik01"};
  for (int i = 0; i < 2; ++i) {
    std::string error;
    if (!setup.emulators[i].Start({"--dir", setup.env->device_dir(), "--adapter", specs[i]},
                                  &error)) {
      std::fprintf(stderr, "bench_contention: %s\n", error.c_str());
      return false;
    }
    setup.paths[i] = setup.env->device_dir() + (i == 0 ? "/tovik00" : "/tovik01");
  }
  lodera::LibraryLoad();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto setup = std::make_unique<Setup>();
  if (Prepare(*setup)) g_setup = setup.get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  g_setup = nullptr;
  if (setup->env != nullptr) lodera::LibraryUnload();
  return 0;
}
