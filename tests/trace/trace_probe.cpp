// Runs one trace scenario against Ostrane as the library uses it, then exits.
// Its standard output tells the test the thread ids it used ("main <tid>",
// "worker <tid>") and any result of its own checks.
//
//   trace_probe scopes      nested scopes with results of each kind, the
//                           firmware-version line, a profile span, a scope on
//                           a second thread, and the stability of handlers
//   trace_probe concurrent  four threads of nested scopes at once
//   trace_probe quiet       counts the allocations of trace calls ("allocations N")
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "api/debug_text.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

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
                                  lodera::kDeviceSourceFile, 42, "firmware version %d.%d", 2, 6);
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
  int code = 2;
  if (std::strcmp(argv[1], "scopes") == 0) code = RunScopes();
  if (std::strcmp(argv[1], "concurrent") == 0) code = RunConcurrent();
  if (std::strcmp(argv[1], "quiet") == 0) code = RunQuiet();
  std::fflush(stdout);
  return code;
}
