// Runs one trace scenario against Ostrane as the library uses it, then exits.
// Its standard output tells the test the thread ids it used ("main <tid>",
// "worker <tid>") and any result of its own checks.
//
//   trace_probe scopes      nested scopes with results of each kind, the
//                           firmware-version line, a profile span, a scope on
//                           a second thread, and the stability of handlers
//   trace_probe concurrent  four threads of nested scopes at once
//   trace_probe quiet       counts the allocations of trace calls ("allocations N")
//   trace_probe nomemory    handler look-ups whose allocations fail, then
//                           the same names again ("escaped N" exceptions
//                           that reached the caller, "handlers named|unnamed")
//   trace_probe fork N      four threads of traced scopes while the main
//                           thread forks N children from inside a scope of
//                           its own; each child traces a scope and a new
//                           handler and returns through the parent's scope
//                           ("children N" that ended within 5 s, "hung N")
//   trace_probe exchange PATH N   two threads, each N traced exchanges
//                           (Tovik_Command) with the adapter at PATH
//                           ("exchanges N" that succeeded)
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "api/debug_text.h"
#include "device/command_packet.h"
#include "device/opcodes.h"
#include "device/transport.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
// When above 0, the allocation that counts it down to 0 fails.
std::atomic<int> g_fail_allocation{0};

long ThreadId() {
  return static_cast<long>(::syscall(SYS_gettid));
}

// One scope per function, as in the library.
void ReturnsInt() {
  int result = 1;
  LODERA_TRACE_SCOPE_RETURN(int, "returns_int", &result);
  CMessageHandler* version = lodera::TraceHandler("Tovik_Stream_GetVersion");
  if (CTheMsgHnd::mDebugActivated) {
    version->DebugOutputInHandler(3, false, false, "Tovik_Stream_GetVersion",
                                  lodera::kDeviceSourceFile, 42, "Tovik fw version: %u (0x%X)\n",
                                  512u, 512u);
  }
}

void ReturnsNull() {
  const char* result = nullptr;
  LODERA_TRACE_SCOPE_RETURN(const char*, "returns_null", &result);
}

void ReturnsText() {
  const char* result = "SPICLOCK";
  LODERA_TRACE_SCOPE_RETURN(const char*, "returns_text", &result);
  result = "4000";  // the exit line shows the value at the end of the scope
}

void ReturnsState() {
  spifns_xap_state result = SPIFNS_XAP_FAILED;
  LODERA_TRACE_SCOPE_RETURN(spifns_xap_state, "returns_state", &result);
}

void Scopes() {
  LODERA_TRACE_SCOPE("outer");
  ReturnsInt();
  ReturnsNull();
  ReturnsText();
  ReturnsState();
}

void Profile() {
  CMessageHandler* command = lodera::TraceHandler("Tovik_Command");
  if (!CTheMsgHnd::mDebugActivated) return;
  command->DebugOutputProfile(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  command->DebugOutputProfile(0);
}

int RunScopes() {
  std::printf("main %ld\n", ThreadId());
  Scopes();
  Profile();
  std::thread worker([] {
    std::printf("worker %ld\n", ThreadId());
    LODERA_TRACE_SCOPE("worker");
  });
  worker.join();

  CMessageHandler& outer =
      CTheMsgHnd::GetAppropriateHandler(CMessageHandler::eGroupSpi, "outer", false);
  bool stable = &outer == lodera::TraceHandler("outer") &&
                &outer != lodera::TraceHandler("worker") && std::strcmp(outer.name(), "outer") == 0;
  std::printf("handlers %s\n", stable ? "stable" : "unstable");
  return 0;
}

void LevelTwo(int value) {
  int result = value;
  LODERA_TRACE_SCOPE_RETURN(int, "level_two", &result);
}

void LevelOne(int value) {
  LODERA_TRACE_SCOPE("level_one");
  LevelTwo(value);
}

int RunConcurrent() {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) LevelOne(i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}

// Every allocation of a look-up fails in turn (the first, the second, ...),
// each for a new name; the next look-up of that name must give a working
// handler of that name.
int RunNoMemory() {
  int escaped = 0;
  bool named = true;
  for (int fail_at = 1; fail_at <= 4; ++fail_at) {
    char name[64];
    std::snprintf(name, sizeof name, "a_handler_name_beyond_short_strings_%d", fail_at);
    g_fail_allocation = fail_at;
    try {
      CTheMsgHnd::GetAppropriateHandler(CMessageHandler::eGroupSpi, name, false);
    } catch (...) {
      ++escaped;
    }
    g_fail_allocation = 0;
    CMessageHandler& handler =
        CTheMsgHnd::GetAppropriateHandler(CMessageHandler::eGroupSpi, name, false);
    named = named && std::strcmp(handler.name(), name) == 0;
    handler.DebugOutputProfile(5);
    handler.DebugOutputProfile(0);
    CDebugSentry scope(&handler, 1, lodera::kApiSourceFile, name);
  }
  std::printf("escaped %d\nhandlers %s\n", escaped, named ? "named" : "unnamed");
  return 0;
}

// A firmware-version query per exchange, from two threads at once, so that
// one waits for the adapter's mutex while the other holds it.
int RunExchanges(const char* path, int count) {
  std::atomic<int> done{0};
  auto work = [&] {
    for (int i = 0; i < count; ++i) {
      LODERA_TRACE_SCOPE("probe_exchange");
      lodera::CommandPacket packet;
      packet.Clear();
      packet.SetSendLength(3);
      packet.SetReplyLength(4);
      packet.SetOpcode(lodera::tovik::kOpFirmwareVersion);
      if (lodera::Tovik_Command(packet, path, packet)) ++done;
    }
  };
  std::thread other(work);
  work();
  other.join();
  std::printf("exchanges %d\n", done.load());
  return 0;
}

void InChild(int child_number) {
  LODERA_TRACE_SCOPE("in_child");
  char name[48];
  std::snprintf(name, sizeof name, "child_handler_%d", child_number);
  CTheMsgHnd::GetAppropriateHandler(CMessageHandler::eGroupSpi, name, false);
  LevelOne(child_number);
}

// Forks inside a traced call; in the child the call's scope is the
// parent's, and so is its end.
bool ForkInsideAScope(int child_number, pid_t& child) {
  int result = 0;
  LODERA_TRACE_SCOPE_RETURN(int, "forking", &result);
  child = ::fork();
  if (child != 0) return true;
  InChild(child_number);
  return false;
}

int RunFork(int count) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop, t] {
      for (int i = 0; !stop; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "thread_%d_%d", t, i % 50);
        CTheMsgHnd::GetAppropriateHandler(CMessageHandler::eGroupSpi, name, false);
        LevelOne(i);
      }
    });
  }
  int finished = 0;
  int hung = 0;
  for (int i = 0; i < count; ++i) {
    pid_t child = -1;
    if (!ForkInsideAScope(i, child)) std::_Exit(0);  // the child, out of the scope
    if (child < 0) continue;
    int status = 0;
    bool ended = false;
    for (int wait = 0; wait < 500 && !ended; ++wait) {
      ended = ::waitpid(child, &status, WNOHANG) == child;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ++hung;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++finished;
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  std::printf("children %d\nhung %d\n", finished, hung);
  return 0;
}

int RunQuiet() {
  g_counting = true;
  Scopes();
  Profile();
  g_counting = false;
  std::printf("allocations %ld\n", g_allocations.load());
  return 0;
}

}  // namespace

// Counts allocations while g_counting is set.
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) ++g_allocations;
  if (g_fail_allocation.load(std::memory_order_relaxed) > 0 && --g_fail_allocation == 0) {
    throw std::bad_alloc();
  }
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // As a host does at its start: the locale its environment names.
  std::setlocale(LC_ALL, "");
  int code = 2;
  if (std::strcmp(argv[1], "scopes") == 0) code = RunScopes();
  if (std::strcmp(argv[1], "concurrent") == 0) code = RunConcurrent();
  if (std::strcmp(argv[1], "quiet") == 0) code = RunQuiet();
  if (std::strcmp(argv[1], "nomemory") == 0) code = RunNoMemory();
  if (std::strcmp(argv[1], "fork") == 0 && argc == 3) code = RunFork(std::atoi(argv[2]));
  if (std::strcmp(argv[1], "exchange") == 0 && argc == 4) {
    code = RunExchanges(argv[2], std::atoi(argv[3]));
  }
  std::fflush(stdout);
  return code;
}
