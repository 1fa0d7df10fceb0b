// Facts about the calling process.
#pragma once

#include <cstdint>

namespace lodera::platform {

// The id the system gives this process (getpid, GetCurrentProcessId).
std::uint32_t CurrentProcessId();

}  // namespace lodera::platform
