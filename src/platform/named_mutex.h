// Named system mutexes, shared by every process that uses the same adapter.
//
// Every object created from one kernel name, in this process or another, is an independent holder
// of the same system mutex. Creating or opening never waits. A holder process that dies releases
// the mutex, and the next waiter obtains it (reported as Abandoned where the system can tell,
// otherwise as Obtained). POSIX: a process that may not open the adapter
// can neither open nor hold its mutexes.
//
// Through one object the mutex is owned by a thread: the owning thread may
// wait again without blocking and releases as often as it waited; another
// thread waiting on the same object waits like any other holder, and cannot
// release it.
//
// POSIX: a record lock on a lock file in the state directory of the adapter
// the name belongs to (posix/state_directory.h), one descriptor per name and
// process; a lock file removed or replaced while hosts run is opened anew.
// The infinite wait is bounded there: it goes on while the mutex changes
// hands and fails (posix/lock_wait.h) when one holder keeps it for several
// exchange time-outs or is stopped. Abandonment cannot be told and is
// reported as Obtained. A forked child holds none of its parent's locks;
// its copy of an object can neither wait nor release. Windows: CreateMutexW
// in the local namespace (the log-on's); WaitForSingleObject.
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

  // `kernel_name` is the full object name, e.g. "qel_mutex_--?-usb#...";
  // `device_path` the adapter it belongs to (POSIX keeps it in that
  // adapter's state directory; null for none; Windows ignores it).
  static Result<SystemMutex> CreateOrOpen(std::string_view kernel_name,
                                          const char* device_path = nullptr);

  bool valid() const { return handle_.valid(); }

  // 0 only tries; kWaitForever waits without limit.
  WaitResult Wait(std::uint32_t timeout_ms);

  // Gives up the hold; false (with the system error set) when not held.
  bool Release();

 private:
  UniqueHandle<SystemMutexTraits> handle_;
};

}  // namespace lodera::platform
