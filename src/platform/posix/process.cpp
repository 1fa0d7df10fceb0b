#include "platform/process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

// The C++ ABI's registration of an exit handler tied to a module: exit() runs
// it, and so does the module's own unload, after its destructors.
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* module);
extern "C" void* __dso_handle;

namespace lodera::platform {
namespace {

constinit std::atomic<bool> g_watching{false};
constinit std::atomic<bool> g_ending{false};

void MarkEnding(void*) {
  g_ending.store(true, std::memory_order_relaxed);
}

}  // namespace

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t CurrentThreadId() {
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

void WatchProcessEnd() {
  if (g_watching.load(std::memory_order_relaxed)) return;
  if (g_watching.exchange(true, std::memory_order_relaxed)) return;
  // Tied to this module (plain atexit is not, under every sanitizer), so an
  // unload of the module alone runs it and leaves nothing behind.
  __cxa_atexit(&MarkEnding, nullptr, &__dso_handle);
}

bool ProcessEnding() {
  return g_ending.load(std::memory_order_relaxed);
}

}  // namespace lodera::platform
