#include "platform/process.h"

#include "platform/win32/windows_api.h"

namespace lodera::platform {

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

std::uint32_t CurrentThreadId() {
  return static_cast<std::uint32_t>(GetCurrentThreadId());
}

// DllMain is told whether the process is ending.
void WatchProcessEnd() {}

bool ProcessEnding() {
  return false;
}

}  // namespace lodera::platform
