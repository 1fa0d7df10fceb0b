/*
 * Gives wall-clock time since 1970 and a monotonic time, both in nanoseconds. Each reader does its
 * one-time setup, the system function or the counter frequency, in a static on first call.
 */
#include "platform/clock.h"

#include "platform/win32/windows_api.h"

namespace lodera::platform {
namespace {

// 100-ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kEpochTicks = 116444736000000000ull;

using PreciseTime = VOID(WINAPI*)(LPFILETIME);

// GetSystemTimePreciseAsFileTime from Windows 8 on; the coarser system time
// on Windows 7.
PreciseTime FindPreciseTime() {
  HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  FARPROC found =
      kernel != nullptr ? ::GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
  return found != nullptr ? reinterpret_cast<PreciseTime>(reinterpret_cast<void*>(found))
                          : &::GetSystemTimeAsFileTime;
}

}  // namespace

std::uint64_t WallClockNanoseconds() {
  static const PreciseTime read = FindPreciseTime();
  FILETIME now{};
  read(&now);
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // Ticks are 100 ns each; a clock set before 1970 gives 0 rather than wrapping round.
  return ticks > kEpochTicks ? (ticks - kEpochTicks) * 100 : 0;
}

std::uint64_t MonotonicNanoseconds() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f{};
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::uint64_t>(f.QuadPart > 0 ? f.QuadPart : 1);
  }();
  LARGE_INTEGER count{};
  ::QueryPerformanceCounter(&count);
  const std::uint64_t ticks = static_cast<std::uint64_t>(count.QuadPart);
  // Whole seconds and remainder are scaled apart, as ticks * 1000000000 would overflow 64 bits
  // after about 30 minutes at 10 MHz. There, 25000000 ticks give 2000000000 + 500000000.
  return ticks / frequency * 1000000000u + ticks % frequency * 1000000000u / frequency;
}

}  // namespace lodera::platform
