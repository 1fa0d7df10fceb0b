// Batch packing against the emulated adapter.
//
// BM_PackMixedPieces: StreamSequence over 100,000 one-word reads and writes,
// as pieces per second, with the heap allocations made on the calling thread
// counted per piece (packing must make none; what remains is the transport's
// per exchange).
// BM_SequenceMixedActions: the same through spi_sd_sequence, which also
// builds the pending list (a few allocations per call, none per piece).
// BM_EngineCpuPerPiece: the sequence engine's own CPU time per piece with
// full debug output off, apart from the transport's: the 100,000 mixed
// actions through spi_sd_sequence on this thread's CPU clock, less the spans
// of that same call spent in its exchanges (cut out at the trace look-ups
// that bracket each exchange, below). Medians over the iterations: engine
// nanoseconds per piece, pieces per second for the engine alone and for the
// whole call, the transport's microseconds per exchange, and the cost of one
// trace scope with tracing off (the engine opens three per piece).
// BM_Exchanges: the exchanges a long read, a long write and many short reads
// take, next to the fewest that in-order packing into the 1016-byte budgets
// allows for the same pieces.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>

#include <cstdarg>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "sequence/session.h"

#include "ostrane.h"
#include "sequence/sequence.h"

// ---------------------------------------------------------------------------
// Allocation counting: every operator new of the thread that has counting on.

namespace {
std::atomic<std::uint64_t> g_allocations{0};
thread_local bool t_counting = false;

void* Allocate(std::size_t size) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

class CountAllocations {
 public:
  CountAllocations() : start_(g_allocations.load()) { t_counting = true; }
  ~CountAllocations() { t_counting = false; }
  std::uint64_t count() const { return g_allocations.load() - start_; }

 private:
  std::uint64_t start_;
};
}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a) {
  return AllocateAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return AllocateAligned(size, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

// ---------------------------------------------------------------------------
// Cutting the transport out of a call's CPU time (BM_EngineCpuPerPiece).
//
// Every exchange begins with the record lock on the adapter's lock file
// (fcntl F_SETLK with F_WRLCK, on the descriptor the library keeps open) and
// ends with its release on that same descriptor (F_UNLCK); the engine itself
// takes no record lock. This program defines fcntl(), which the library's
// units linked into it then call instead of the C library's, and while the
// cut is armed it reads this thread's CPU clock at those two calls: the sum
// of the spans is the transport's share of the call (the adapter mutex, the
// connection, the request, the reply), measured in the same call, so that
// the engine's share is what is left. Only the benchmark's thread is cut; the
// emulator's server thread runs on a CPU clock of its own. Two clock reads
// per exchange, about 1 % of an exchange, fall about half on either side.

namespace {

double ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct TransportCut {
  std::atomic<bool> armed{false};
  std::thread::id thread;
  int lock_fd = -1;
  double span_start = 0;
  double transport_ns = 0;
  std::uint64_t exchanges = 0;

  bool Mine() const {
    return armed.load(std::memory_order_relaxed) && std::this_thread::get_id() == thread;
  }
  void Arm() {
    thread = std::this_thread::get_id();
    lock_fd = -1;
    transport_ns = 0;
    exchanges = 0;
    armed.store(true, std::memory_order_relaxed);
  }
  void Disarm() { armed.store(false, std::memory_order_relaxed); }
  void Locking(int fd, const struct flock* lock) {
    if (lock_fd < 0 && lock != nullptr && lock->l_type == F_WRLCK) {
      span_start = ThreadCpuNanoseconds();
      lock_fd = fd;
    }
  }
  void Locked(int fd, int result) {
    if (fd == lock_fd && result != 0) lock_fd = -1;  // not taken: the span starts again
  }
  void Unlocked(int fd, const struct flock* lock) {
    if (fd == lock_fd && lock != nullptr && lock->l_type == F_UNLCK) {
      transport_ns += ThreadCpuNanoseconds() - span_start;
      lock_fd = -1;
      ++exchanges;
    }
  }
};

TransportCut g_cut;

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* argument = va_arg(args, void*);
  va_end(args);
  static const auto real = Next<int (*)(int, int, ...)>("fcntl");
  const bool lock = command == F_SETLK || command == F_SETLKW;
  const bool mine = lock && g_cut.Mine();
  const auto* request = static_cast<const struct flock*>(argument);
  if (mine) {
    g_cut.Unlocked(fd, request);
    g_cut.Locking(fd, request);
  }
  const int result = real(fd, command, argument);
  if (mine) g_cut.Locked(fd, result);
  return result;
}

namespace lodera::test {
namespace {

constexpr std::size_t kMixedPieces = 100000;
constexpr std::uint16_t kBudget = 1016;

std::uint64_t Exchanges(AdapterSession& session) {
  return session.emulator().Stats(session.name()).exchanges;
}

void MarkBitsAsSent(AdapterSession& session) {
  Tovik_Stream_SetCmdBitsCache(session.device(), 0, false);
  Tovik_Stream_SetCmdBitsCache(session.device(), 0, true);
}

// What one exchange costs the transport on this thread, to tell the engine's
// own allocations apart from the transport's.
double TransportAllocationsPerExchange(AdapterSession& session) {
  CommandPacket packet;
  CommandPacket reply;
  packet.Clear();
  BuildRead(packet.bytes + 5, nullptr, nullptr, 0, 1);
  packet.SetSendLength(7);
  packet.SetReplyLength(8);
  constexpr int kProbes = 20;
  CountAllocations count;
  for (int i = 0; i < kProbes; ++i) Tovik_Stream_Command(session.device(), packet, reply);
  return static_cast<double>(count.count()) / kProbes;
}

struct CallTally {
  std::uint64_t allocations = 0;  // on this thread, within the calls
  std::uint64_t exchanges = 0;    // answered by the emulated adapter
};

// The benchmark loop of one sequence call: runs `call` (0 on success) once per
// iteration and adds up what the calls allocated and exchanged; the first
// failure ends the run with the last error.
template <class Call>
CallTally MeasureCalls(benchmark::State& state, AdapterSession& session, Call call) {
  CallTally tally;
  for (auto _ : state) {
    const std::uint64_t before = Exchanges(session);
    CountAllocations count;
    if (call() != 0) {
      state.SkipWithError(ReadLastError().message);
      break;
    }
    tally.allocations += count.count();
    tally.exchanges += Exchanges(session) - before;
  }
  return tally;
}

void BM_PackMixedPieces(benchmark::State& state) {
  AdapterSession session(0x0200, false);
  std::vector<unsigned short> words(kMixedPieces);
  PendingList pieces;
  pieces.reserve(kMixedPieces);
  for (std::size_t i = 0; i < kMixedPieces; ++i) {
    const int type = i % 2 == 0 ? SPIACTION_READ : SPIACTION_WRITE;
    pieces.push_back(
        Piece{type, static_cast<std::uint32_t>(i & 0xFFFF), 1, &words[i], nullptr, nullptr});
  }
  const double transport_per_exchange = TransportAllocationsPerExchange(session);
  const auto [allocations, exchanges] =
      MeasureCalls(state, session, [&] { return StreamSequence(pieces, session.stream()); });
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["pieces/s"] = benchmark::Counter(static_cast<double>(kMixedPieces),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["exchanges"] = static_cast<double>(exchanges) / iterations;
  state.counters["allocs/piece"] =
      static_cast<double>(allocations) / iterations / static_cast<double>(kMixedPieces);
  state.counters["allocs/exchange"] =
      exchanges == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(exchanges);
  // Allocations left once the transport's share of every exchange is taken off.
  state.counters["engine_allocs/piece"] =
      (static_cast<double>(allocations) - transport_per_exchange * static_cast<double>(exchanges)) /
      iterations / static_cast<double>(kMixedPieces);
}
BENCHMARK(BM_PackMixedPieces)->Unit(benchmark::kMillisecond);

// kMixedPieces one-word actions, reads and writes by turns over the address
// space, each on its own word of `words`.
std::vector<SpiAction> MixedActions(std::vector<unsigned short>& words) {
  std::vector<SpiAction> actions;
  actions.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto address = static_cast<std::uint32_t>(i & 0xFFFF);
    actions.push_back(i % 2 == 0 ? Read(address, 1, &words[i]) : Write(address, 1, &words[i]));
  }
  return actions;
}

void BM_SequenceMixedActions(benchmark::State& state) {
  AdapterSession session(0x0200, false);
  MarkBitsAsSent(session);
  std::vector<unsigned short> words(kMixedPieces);
  std::vector<SpiAction> actions = MixedActions(words);
  const double transport_per_exchange = TransportAllocationsPerExchange(session);
  const auto [allocations, exchanges] = MeasureCalls(state, session, [&] {
    return spi_sd_sequence(session.stream(), actions.data(), static_cast<int>(actions.size()));
  });
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMixedPieces));
  state.counters["allocs/call"] = static_cast<double>(allocations) / iterations;
  state.counters["engine_allocs/call"] =
      (static_cast<double>(allocations) - transport_per_exchange * static_cast<double>(exchanges)) /
      iterations;
  state.counters["allocs/piece"] =
      static_cast<double>(allocations) / iterations / static_cast<double>(kMixedPieces);
}
BENCHMARK(BM_SequenceMixedActions)->Unit(benchmark::kMillisecond);

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

double WallNanoseconds() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

// One trace scope as the library opens it, with tracing off:
// CTheMsgHnd::Instance(), the handler look-up, a sentry built and ended (the
// trace module formats nothing). The engine opens three per piece (the builder
// measuring the piece, the builder writing it, PrintStreamDebug showing it).
double TraceScopeNanoseconds() {
  constexpr int kScopes = 1000000;
  double best = 1e18;
  for (int round = 0; round < 5; ++round) {
    const double start = WallNanoseconds();
    for (int i = 0; i < kScopes; ++i) {
      TraceScope<CDebugSentry> scope("BuildRead", static_cast<unsigned long>(__LINE__),
                                     kApiSourceFile);
      benchmark::DoNotOptimize(&scope);
    }
    best = std::min(best, WallNanoseconds() - start);
  }
  return best / kScopes;
}

void BM_EngineCpuPerPiece(benchmark::State& state) {
  AdapterSession session(0x0200, false);
  MarkBitsAsSent(session);
  if (FullDebugEnabled() || CTheMsgHnd::mDebugActivated) {
    state.SkipWithError("run without SPIDEBUG_FULL and OSTRANE_TRACE: this measures debug off");
    return;
  }
  std::vector<unsigned short> words(kMixedPieces);
  std::vector<SpiAction> actions = MixedActions(words);
  auto run_sequence = [&] {
    return spi_sd_sequence(session.stream(), actions.data(), static_cast<int>(actions.size()));
  };
  // One call unmeasured, to warm up.
  if (run_sequence() != 0) {
    state.SkipWithError(ReadLastError().message);
    return;
  }

  std::vector<double> engine_ns_per_piece;
  std::vector<double> transport_us_per_exchange;
  std::vector<double> call_wall_ns;
  std::uint64_t exchanges = 0;
  for (auto _ : state) {
    const std::uint64_t exchanges_before = Exchanges(session);
    g_cut.Arm();
    const auto wall_start = std::chrono::steady_clock::now();
    const double call_start = ThreadCpuNanoseconds();
    const int result = run_sequence();
    const double call_cpu = ThreadCpuNanoseconds() - call_start;
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    g_cut.Disarm();
    if (result != 0) {
      state.SkipWithError(ReadLastError().message);
      break;
    }
    exchanges = Exchanges(session) - exchanges_before;
    if (g_cut.exchanges != exchanges) {
      state.SkipWithError("the cut did not see every exchange");
      break;
    }
    engine_ns_per_piece.push_back((call_cpu - g_cut.transport_ns) /
                                  static_cast<double>(kMixedPieces));
    transport_us_per_exchange.push_back(g_cut.transport_ns / 1e3 / static_cast<double>(exchanges));
    call_wall_ns.push_back(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()));
  }
  const double engine = Median(engine_ns_per_piece);
  state.counters["engine_ns/piece"] = engine;
  state.counters["engine_pieces/s"] = engine > 0 ? 1e9 / engine : 0.0;
  state.counters["call_pieces/s"] =
      static_cast<double>(kMixedPieces) / (Median(call_wall_ns) / 1e9);
  state.counters["transport_us/exchange"] = Median(transport_us_per_exchange);
  state.counters["exchanges"] = static_cast<double>(exchanges);
  state.counters["trace_scope_ns"] = TraceScopeNanoseconds();
}
BENCHMARK(BM_EngineCpuPerPiece)->Unit(benchmark::kMillisecond)->Iterations(21);

// The fewest exchanges for a run of sub-commands of the given sizes when they
// must go in order: a packet holds a contiguous run whose send length
// (1 + sizes + 2 per gap) and reply length stay within 1016 bytes. Filling
// each packet as far as the next sub-command allows is optimal for contiguous
// runs, so this is the bound, computed here from the sizes alone.
struct SubCommandSize {
  unsigned send;
  unsigned reply;
};

std::uint64_t FewestExchanges(const std::vector<SubCommandSize>& subs) {
  std::uint64_t packets = 0;
  unsigned send = 0;
  unsigned reply = 0;
  bool open = false;
  for (const SubCommandSize& s : subs) {
    if (open && (send + 2 + s.send > kBudget || reply + s.reply > kBudget)) open = false;
    if (!open) {
      ++packets;
      send = 1 + s.send;
      reply = s.reply;
      open = true;
    } else {
      send += 2 + s.send;
      reply += s.reply;
    }
  }
  return packets;
}

// Sub-command sizes of a read or write of `length` words cut into pieces of
// at most `piece` words.
void AddTransfer(std::vector<SubCommandSize>& subs, bool write, unsigned length, unsigned piece) {
  for (unsigned done = 0; done < length; done += piece) {
    const unsigned n = length - done < piece ? length - done : piece;
    subs.push_back(write ? SubCommandSize{6 + 2 * n, 0} : SubCommandSize{6, 6 + 2 * n});
  }
}

enum class ExchangeCase { kRead65535, kWrite65535, kShortReads10000 };

void BM_Exchanges(benchmark::State& state) {
  const auto which = static_cast<ExchangeCase>(state.range(0));
  AdapterSession session(0x0200, false);
  MarkBitsAsSent(session);
  std::vector<unsigned short> words(65536);
  std::vector<SpiAction> actions;
  std::vector<SubCommandSize> subs;
  const char* label = "";
  switch (which) {
    case ExchangeCase::kRead65535:
      label = "read of 65535 words";
      actions.push_back(Read(0, 65535, words.data()));
      AddTransfer(subs, false, 65535, kReadPieceWords);
      break;
    case ExchangeCase::kWrite65535:
      label = "write of 65535 words";
      actions.push_back(Write(0, 65535, words.data()));
      AddTransfer(subs, true, 65535, kWritePieceWords);
      break;
    case ExchangeCase::kShortReads10000:
      label = "10000 one-word reads";
      for (std::uint32_t i = 0; i < 10000; ++i) actions.push_back(Read(i, 1, &words[i]));
      for (int i = 0; i < 10000; ++i) AddTransfer(subs, false, 1, kReadPieceWords);
      break;
  }
  state.SetLabel(label);
  const std::uint64_t fewest = FewestExchanges(subs);
  std::uint64_t exchanges = 0;
  for (auto _ : state) {
    const std::uint64_t before = Exchanges(session);
    if (spi_sd_sequence(session.stream(), actions.data(), static_cast<int>(actions.size())) != 0) {
      state.SkipWithError(ReadLastError().message);
      break;
    }
    exchanges = Exchanges(session) - before;
  }
  state.counters["exchanges"] = static_cast<double>(exchanges);
  // Both are printed; "excess" is 0 when packing needs no more exchanges than the bound.
  state.counters["fewest"] = static_cast<double>(fewest);
  state.counters["excess"] = static_cast<double>(exchanges) - static_cast<double>(fewest);
}
BENCHMARK(BM_Exchanges)
    ->Arg(static_cast<int>(ExchangeCase::kRead65535))
    ->Arg(static_cast<int>(ExchangeCase::kWrite65535))
    ->Arg(static_cast<int>(ExchangeCase::kShortReads10000))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lodera::test

BENCHMARK_MAIN();
