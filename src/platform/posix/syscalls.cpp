/*
 * Each wrapper first asks InjectedFailure whether an armed failure strikes this call and, if so,
 * returns the failure value before the system is touched, so nothing is opened, changed or locked.
 * Otherwise it passes its arguments on; new descriptors are moved above 2, and interrupted lock
 * and allocation calls are repeated. The armed failures sit in one static table of atomics, which
 * the testing functions write and any thread may consume without a lock.
 */
#include "platform/posix/syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace lodera::platform {
namespace {

// One armed failure per call: the number of calls still to pass before the
// failing one (0 = disarmed), and the errno it reports.
struct Armed {
  std::atomic<unsigned> countdown{0};
  std::atomic<int> error{0};
};

std::array<Armed, static_cast<std::size_t>(SysCall::kCount)>& Table() {
  // A function-local static is built on first use, so a wrapper called during another file's
  // static initialisation still finds it ready.
  static std::array<Armed, static_cast<std::size_t>(SysCall::kCount)> table;
  return table;
}

}  // namespace

namespace sys {

bool InjectedFailure(SysCall call) {
  Armed& armed = Table()[static_cast<std::size_t>(call)];
  unsigned left = armed.countdown.load(std::memory_order_relaxed);
  // The call that turns 1 into 0 fails: armed with 3, two calls see 3 and 2 and pass, the third
  // sees 1 and fails. A lost exchange reloads left, so racing threads never consume the same
  // count.
  while (left != 0) {
    if (armed.countdown.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
      if (left != 1) return false;
      errno = armed.error.load(std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

int AboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // As SQLite's robust open does: the new descriptor is the lowest free one
  // from 3 on, and the low one is given back to the host.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may overwrite errno, and the caller needs the one fcntl left when moved is -1.
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

int Open(const char* path, int flags, mode_t mode) {
  if (InjectedFailure(SysCall::kOpen)) return -1;
  return AboveStandardDescriptors(::open(path, flags, mode));
}

int OpenAt(int dir_fd, const char* path, int flags, mode_t mode) {
  if (InjectedFailure(SysCall::kOpen)) return -1;
  return AboveStandardDescriptors(::openat(dir_fd, path, flags, mode));
}

int MkdirAt(int dir_fd, const char* path, mode_t mode) {
  if (InjectedFailure(SysCall::kMkdir)) return -1;
  return ::mkdirat(dir_fd, path, mode);
}

int Fchmod(int fd, mode_t mode) {
  if (InjectedFailure(SysCall::kFchmod)) return -1;
  return ::fchmod(fd, mode);
}

int FchmodAt(int dir_fd, const char* path, mode_t mode) {
  if (InjectedFailure(SysCall::kFchmod)) return -1;
  return ::fchmodat(dir_fd, path, mode, 0);
}

int Fstat(int fd, struct stat* info) {
  if (InjectedFailure(SysCall::kFstat)) return -1;
  return ::fstat(fd, info);
}

int FstatAt(int dir_fd, const char* path, struct stat* info, int flags) {
  if (InjectedFailure(SysCall::kFstat)) return -1;
  return ::fstatat(dir_fd, path, info, flags);
}

int Flock(int fd, int operation) {
  if (InjectedFailure(SysCall::kFlock)) return -1;
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

int Ftruncate(int fd, off_t length) {
  if (InjectedFailure(SysCall::kFtruncate)) return -1;
  return ::ftruncate(fd, length);
}

void* Mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  if (InjectedFailure(SysCall::kMmap)) return MAP_FAILED;
  return ::mmap(address, length, protection, flags, fd, offset);
}

int UnlinkAt(int dir_fd, const char* path, int flags) {
  if (InjectedFailure(SysCall::kUnlink)) return -1;
  return ::unlinkat(dir_fd, path, flags);
}

int Socket(int domain, int type, int protocol) {
  if (InjectedFailure(SysCall::kSocket)) return -1;
  return AboveStandardDescriptors(::socket(domain, type, protocol));
}

int Connect(int fd, const struct sockaddr* address, socklen_t length) {
  if (InjectedFailure(SysCall::kConnect)) return -1;
  return ::connect(fd, address, length);
}

int Fallocate(int fd, off_t length) {
  if (InjectedFailure(SysCall::kFallocate)) return -1;
  int error;
  // posix_fallocate returns its error instead of setting errno, so the loop tests the result
  // itself.
  do {
    error = ::posix_fallocate(fd, 0, length);
  } while (error == EINTR);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

namespace {

struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A length of 0 reaches to the end of the file, however far it grows later.
  lock.l_len = 0;
  return lock;
}

}  // namespace

int RecordLock(int fd, bool lock) {
  if (InjectedFailure(SysCall::kRecordLock)) return -1;
  struct flock request = WholeFile(lock ? F_WRLCK : F_UNLCK);
  int result;
  do {
    result = ::fcntl(fd, F_SETLK, &request);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno == EACCES) errno = EAGAIN;  // both mean "held" there
  return result;
}

int RecordLockHolder(int fd) {
  if (InjectedFailure(SysCall::kRecordLock)) return -1;
  struct flock request = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &request) != 0) return -1;
  // F_GETLK overwrites request with a conflicting lock, or sets l_type to F_UNLCK if there is
  // none. The caller's own locks never conflict, so a process that holds the lock itself gets 0.
  if (request.l_type == F_UNLCK || request.l_pid < 0) return 0;
  return static_cast<int>(request.l_pid);
}

}  // namespace sys

namespace testing {

void FailNextCall(SysCall call, int error, unsigned nth) {
  Armed& armed = Table()[static_cast<std::size_t>(call)];
  // The error is stored before the release store of the count, so the thread whose exchange takes
  // the last count reads this error and not an older one. An nth of 0 disarms.
  armed.error.store(error, std::memory_order_relaxed);
  armed.countdown.store(nth, std::memory_order_release);
}

void ClearInjectedFailures() {
  for (Armed& armed : Table()) armed.countdown.store(0, std::memory_order_release);
}

}  // namespace testing

}  // namespace lodera::platform
