#include "platform/process.h"

#include "platform/win32/windows_api.h"

namespace lodera::platform {

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

}  // namespace lodera::platform
