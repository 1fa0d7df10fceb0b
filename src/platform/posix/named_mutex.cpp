// SystemMutex on POSIX: an exclusive flock on a lock file in the namespace
// directory, named after the kernel name.
//
// The lock file of a name stays: it is created by the first object of that
// name and never removed, so that every holder and waiter, in every process,
// meets on one inode. The library's names are a bounded set (the adapters'
// and the shared segments' mutexes), so the files do not pile up. An object opens it by its
// full path when it is built and keeps it open; Wait is one flock, Release
// one flock(LOCK_UN). The namespace directory is checked (owner, mode, no
// link) once per thread and directory, and created and checked again
// whenever the open finds it missing. A holder that dies releases the lock
// with its descriptors, which the kernel closes.
//
// Each object has its own open file description, so two objects of one name,
// in one process or in two, are independent holders. Within one object the
// mutex is owned by a thread, as a Windows mutex is: the owning thread may
// wait again (and must release as often); another thread of the process
// waits for it like any other holder.
//
// Fork: the child's copy of the lock file is closed by the fork handler
// (posix/fork_safety.h), so a child never keeps a parent's hold alive, and
// the child's copy of the object can neither wait nor release: it holds
// nothing, whatever a thread of the parent held through it. Its gate and
// condition variable are never used there, only made anew when the copy is
// closed (see Close). A release always unlocks before it closes, so a copy
// that escaped (a child made without the handlers) cannot keep the lock held
// past the release either.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix/fork_safety.h"
#include "platform/posix/runtime_dir.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::CurrentPid;
using posix::ForkClosedFd;

// Interval between tries of a finite wait.
constexpr auto kPollInterval = std::chrono::milliseconds(1);

struct PosixMutex {
  pid_t creator = CurrentPid();
  ForkClosedFd file;  // the lock file, open for the object's whole life
  // Guards owned, owner, depth and acquiring. Innermost: taken alone, no
  // other lock is taken while it is held, and a thread waits on `released`
  // with it rather than holding it through a system wait; a caller may hold
  // any lock of the library (a shared segment's critical section, the port
  // registry's) when it takes it. Not held through a fork: a forked child
  // never takes its copy, which a thread of the parent may have held, nor
  // signals its copy of `released`, which may count waiters that the child
  // does not have.
  std::mutex gate;
  std::condition_variable released;
  bool owned = false;
  std::thread::id owner;
  unsigned depth = 0;
  // Set while one thread of the process is in the system wait, so that the
  // others wait on `released` instead of sharing its open file description.
  bool acquiring = false;
};

PosixMutex* From(NativeHandle handle) {
  return reinterpret_cast<PosixMutex*>(handle);
}

// Opens the lock file `file` of `mutex` in the namespace: the directory is
// opened and checked anew for every object, and the file opened relative to
// that descriptor, so that a directory swapped or replaced since an earlier
// check is never used. Lock files need no write access: flock works on any
// descriptor. -1 with errno set (kNamespaceRefused for a refused directory).
int OpenLockFile(PosixMutex& mutex, const std::string& file) {
  for (int attempt = 0;; ++attempt) {
    Result<int> dir = OpenNamespaceDirectory();
    if (!dir) {
      errno = static_cast<int>(dir.error());
      return -1;
    }
    const int fd =
        mutex.file.Open([&] { return OpenNamespaceFile(dir.value(), file.c_str(), O_RDONLY); });
    const int error = errno;
    ::close(dir.value());
    // ENOENT: the directory was removed after it was opened; the next try
    // makes it anew.
    if (fd >= 0 || error != ENOENT || attempt > 0) {
      errno = error;
      return fd;
    }
  }
}

// Locks the file of `mutex` until `deadline` (none when `forever`). 0, or -1
// with errno set (EWOULDBLOCK when the time ran out).
int LockFile(PosixMutex& mutex, bool forever, Clock::time_point deadline) {
  const int fd = mutex.file.fd();
  if (forever) return sys::Flock(fd, LOCK_EX);
  int locked;
  while ((locked = sys::Flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  return locked;
}

bool UnlockFile(PosixMutex& mutex) {
  return sys::Flock(mutex.file.fd(), LOCK_UN) == 0;
}

}  // namespace

NativeHandle SystemMutexTraits::Invalid() {
  return 0;
}

void SystemMutexTraits::Close(NativeHandle handle) {
  PosixMutex* mutex = From(handle);
  // Closing while holding gives the mutex up, as the end of its owner does:
  // unlocked first, so that no other descriptor of the same open file
  // description can keep it held. A forked child's copy never unlocks (that
  // would take the parent's hold away); its descriptor is gone already.
  if (mutex->file.fd() >= 0 && mutex->creator == CurrentPid()) {
    if (mutex->owned) UnlockFile(*mutex);
    mutex->file.Close();
  }
  if (mutex->creator != CurrentPid()) {
    // A forked child's copy: the gate may have been copied locked by a
    // thread the child does not have, and destroying a condition variable
    // waits for its waiters, among which the parent's copied ones would
    // never leave. Both are made anew, the copies dropped, so that the
    // object ends as one the child made itself.
    new (&mutex->gate) std::mutex;
    new (&mutex->released) std::condition_variable;
  }
  delete mutex;
}

Result<SystemMutex> SystemMutex::CreateOrOpen(std::string_view kernel_name) {
  const std::string file = NamespaceFileName(kernel_name);
  if (file.empty()) {
    errno = EINVAL;
    return Result<SystemMutex>::Failure(EINVAL);
  }
  // Owned until it is handed over, so that a failed allocation leaks nothing.
  auto mutex = std::make_unique<PosixMutex>();
  if (OpenLockFile(*mutex, file) < 0) {
    return Result<SystemMutex>::Failure(static_cast<SystemCode>(errno));
  }
  SystemMutex result;
  result.handle_.reset(reinterpret_cast<NativeHandle>(mutex.release()));
  return result;
}

WaitResult SystemMutex::Wait(std::uint32_t timeout_ms) {
  if (!valid()) {
    errno = EINVAL;
    return WaitResult::Failed;
  }
  PosixMutex& mutex = *From(handle_.get());
  if (mutex.creator != CurrentPid()) {
    // A forked child's copy: its descriptor was closed at the fork; the
    // child must create its own object.
    errno = EPERM;
    return WaitResult::Failed;
  }
  const bool forever = timeout_ms == kWaitForever;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::thread::id self = std::this_thread::get_id();

  std::unique_lock<std::mutex> gate(mutex.gate);
  if (mutex.owned && mutex.owner == self) {
    ++mutex.depth;
    return WaitResult::Obtained;
  }
  // Another thread of this process owns the mutex through this object, or is
  // taking it: wait for it here.
  auto free = [&] { return !mutex.owned && !mutex.acquiring; };
  if (forever) {
    mutex.released.wait(gate, free);
  } else if (!mutex.released.wait_until(gate, deadline, free)) {
    errno = EWOULDBLOCK;
    return WaitResult::TimedOut;
  }
  mutex.acquiring = true;
  gate.unlock();
  const int locked = LockFile(mutex, forever, deadline);
  const int error = errno;
  gate.lock();
  mutex.acquiring = false;
  if (locked != 0) {
    mutex.released.notify_all();
    errno = error;
    return error == EWOULDBLOCK ? WaitResult::TimedOut : WaitResult::Failed;
  }
  mutex.owned = true;
  mutex.owner = self;
  mutex.depth = 1;
  return WaitResult::Obtained;
}

bool SystemMutex::Release() {
  if (!valid()) {
    errno = EINVAL;
    return false;
  }
  PosixMutex& mutex = *From(handle_.get());
  if (mutex.creator != CurrentPid()) {
    errno = EPERM;
    return false;
  }
  std::lock_guard<std::mutex> gate(mutex.gate);
  if (!mutex.owned || mutex.owner != std::this_thread::get_id()) {
    errno = EPERM;
    return false;
  }
  if (mutex.depth > 1) {
    --mutex.depth;
    return true;
  }
  if (!UnlockFile(mutex)) return false;  // still held
  mutex.depth = 0;
  mutex.owned = false;
  mutex.released.notify_all();
  return true;
}

}  // namespace lodera::platform
