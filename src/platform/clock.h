// The system's clocks, in nanoseconds.
#pragma once

#include <cstdint>

namespace lodera::platform {

// Wall-clock time since 1970-01-01 UTC (CLOCK_REALTIME; on Windows the
// precise system time where the system has it, else the system time).
std::uint64_t WallClockNanoseconds();

// A clock that never goes back, for durations (CLOCK_MONOTONIC;
// QueryPerformanceCounter).
std::uint64_t MonotonicNanoseconds();

}  // namespace lodera::platform
