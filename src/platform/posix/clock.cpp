#include "platform/clock.h"

#include <time.h>

namespace lodera::platform {
namespace {

std::uint64_t Read(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::uint64_t WallClockNanoseconds() {
  return Read(CLOCK_REALTIME);
}

std::uint64_t MonotonicNanoseconds() {
  return Read(CLOCK_MONOTONIC);
}

}  // namespace lodera::platform
