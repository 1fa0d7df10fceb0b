// Named system mutexes in the per-user namespace (the user's log-on).
//
// Every object created from one kernel name, in this process or another of
// the same user, is an independent holder of the same system mutex. Creating
// or opening never waits. A holder process that dies releases the mutex, and
// the next waiter obtains it (reported as Abandoned where the system can tell,
// otherwise as Obtained). Another user can neither open nor hold it.
//
// Through one object the mutex is owned by a thread: the owning thread may
// wait again without blocking and releases as often as it waited; another
// thread waiting on the same object waits like any other holder, and cannot
// release it.
//
// POSIX: an flock on a lock file named after the object in the per-user
// namespace directory (posix/runtime_dir.h); a finite time-out polls every
// millisecond. The lock file of a name stays, one empty file per name.
// Abandonment cannot be told there and is reported as Obtained.
// A forked child keeps no descriptor of the parent's objects, so it can
// never keep a parent's hold alive; its copy of an object can neither wait
// nor release. Windows: CreateMutexW in the local namespace;
// WaitForSingleObject.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace lodera::platform {

inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

enum class WaitResult { Obtained, Abandoned, TimedOut, Failed };

struct SystemMutexTraits {
  static NativeHandle Invalid();
  static void Close(NativeHandle handle);
};

class SystemMutex {
 public:
  SystemMutex() = default;

  // `kernel_name` is the full object name, e.g. "qel_mutex_--?-usb#...".
  static Result<SystemMutex> CreateOrOpen(std::string_view kernel_name);

  bool valid() const { return handle_.valid(); }

  // 0 only tries; kWaitForever waits without limit.
  WaitResult Wait(std::uint32_t timeout_ms);

  // Gives up the hold; false (with the system error set) when not held.
  bool Release();

 private:
  UniqueHandle<SystemMutexTraits> handle_;
};

}  // namespace lodera::platform
