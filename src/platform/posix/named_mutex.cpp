// SystemMutex on POSIX: an exclusive flock on a lock file in the namespace
// directory, named after the kernel name.
//
// The file exists only while someone holds (or is about to hold) the mutex:
// a holder unlinks it while it still holds the lock and only then unlocks. A
// waiter therefore checks, once it holds the lock, that its descriptor is
// still the file linked at the name; if the name has gone or names another
// file, it locked a dead file and starts again. A holder that dies leaves the
// file behind unlocked; the next waiter locks and reuses it.
//
// Each object has its own open file description, so two objects of one name,
// in one process or in two, are independent holders. Within one object the
// mutex is owned by a thread, as a Windows mutex is: the owning thread may
// wait again (and must release as often); another thread of the process
// waits for it like any other holder. A copy inherited by a forked child is
// not a holder of its own: it can neither wait nor release, and closing it
// only drops the child's descriptors.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/posix/runtime_dir.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Interval between tries of a finite wait.
constexpr auto kPollInterval = std::chrono::milliseconds(1);

struct PosixMutex {
  pid_t creator = ::getpid();
  int dir_fd = -1;
  std::string file;
  // Guards owner, depth and lock_fd. Taken alone; no other lock is held
  // while it is, and a thread waits on `released` with it rather than
  // holding it through a system wait.
  std::mutex gate;
  std::condition_variable released;
  bool owned = false;
  std::thread::id owner;
  unsigned depth = 0;
  int lock_fd = -1;  // the locked file while owned
  // Set while one thread of the process is in the system wait, so that the
  // others wait on `released` instead of sharing its descriptor.
  bool acquiring = false;
};

PosixMutex* From(NativeHandle handle) {
  return reinterpret_cast<PosixMutex*>(handle);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock file of `mutex` until `deadline` (none when `forever`).
// Returns the locked descriptor, or -1 with errno set (EWOULDBLOCK when the
// time ran out).
int LockFile(const PosixMutex& mutex, bool forever, Clock::time_point deadline) {
  for (;;) {
    const int fd = sys::OpenAt(mutex.dir_fd, mutex.file.c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int locked;
    if (forever) {
      locked = sys::Flock(fd, LOCK_EX);
    } else {
      while ((locked = sys::Flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
      }
    }
    if (locked != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    struct stat held {};
    struct stat linked {};
    if (sys::Fstat(fd, &held) == 0 &&
        sys::FstatAt(mutex.dir_fd, mutex.file.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, linked)) {
      return fd;
    }
    // The previous holder unlinked the file we locked; the live one, if any,
    // is at the name now.
    ::close(fd);
  }
}

}  // namespace

NativeHandle SystemMutexTraits::Invalid() {
  return 0;
}

void SystemMutexTraits::Close(NativeHandle handle) {
  PosixMutex* mutex = From(handle);
  // Closing while holding gives the mutex up, as the end of its owner does.
  // A forked child's copy shares the creator's open file description: it
  // only drops its descriptors, or it would take the creator's hold away.
  if (mutex->lock_fd >= 0) {
    if (mutex->creator == ::getpid()) sys::UnlinkAt(mutex->dir_fd, mutex->file.c_str(), 0);
    ::close(mutex->lock_fd);
  }
  if (mutex->dir_fd >= 0) ::close(mutex->dir_fd);
  delete mutex;
}

Result<SystemMutex> SystemMutex::CreateOrOpen(std::string_view kernel_name) {
  std::string file = NamespaceFileName(kernel_name);
  if (file.empty()) {
    errno = EINVAL;
    return Result<SystemMutex>::Failure(EINVAL);
  }
  Result<int> dir = OpenNamespaceDirectory();
  if (!dir) return Result<SystemMutex>::Failure(dir.error());
  auto* mutex = new PosixMutex;
  mutex->dir_fd = dir.value();
  mutex->file = std::move(file);
  SystemMutex result;
  result.handle_.reset(reinterpret_cast<NativeHandle>(mutex));
  return result;
}

WaitResult SystemMutex::Wait(std::uint32_t timeout_ms) {
  if (!valid()) {
    errno = EINVAL;
    return WaitResult::Failed;
  }
  PosixMutex& mutex = *From(handle_.get());
  if (mutex.creator != ::getpid()) {
    // A forked child's copy shares the creator's descriptors and state; the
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
  const int fd = LockFile(mutex, forever, deadline);
  const int error = errno;
  gate.lock();
  mutex.acquiring = false;
  if (fd < 0) {
    mutex.released.notify_all();
    errno = error;
    return error == EWOULDBLOCK ? WaitResult::TimedOut : WaitResult::Failed;
  }
  mutex.owned = true;
  mutex.owner = self;
  mutex.depth = 1;
  mutex.lock_fd = fd;
  return WaitResult::Obtained;
}

bool SystemMutex::Release() {
  if (!valid()) {
    errno = EINVAL;
    return false;
  }
  PosixMutex& mutex = *From(handle_.get());
  std::lock_guard<std::mutex> gate(mutex.gate);
  if (!mutex.owned || mutex.owner != std::this_thread::get_id() || mutex.creator != ::getpid()) {
    errno = EPERM;
    return false;
  }
  if (--mutex.depth != 0) return true;
  // Unlink while still holding, so that no waiter can lock a file that stays
  // linked after we let go of it.
  sys::UnlinkAt(mutex.dir_fd, mutex.file.c_str(), 0);
  ::close(mutex.lock_fd);  // drops the flock
  mutex.lock_fd = -1;
  mutex.owned = false;
  mutex.released.notify_all();
  return true;
}

}  // namespace lodera::platform
