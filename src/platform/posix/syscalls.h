// The system calls of the POSIX backend, routed through one table so that a
// test can make the Nth call of one of them fail with a chosen errno, without
// touching the layers above (the seam is cheap: one relaxed atomic load per
// call while no failure is armed).
//
// Every backend source calls these wrappers instead of the C library's
// functions for the calls listed in SysCall. A wrapper that is told to fail
// sets errno and returns the call's own failure value (-1, or MAP_FAILED).
//
// A descriptor that Open, OpenAt or Socket returns is never 0, 1 or 2: a
// host started with its standard descriptors closed (cron, daemons,
// supervisors) would otherwise find its next printf written into a lock
// file, a shared cache or a device socket. Callers ask for close-on-exec.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace lodera::platform {

enum class SysCall {
  kOpen,        // open and openat
  kMkdir,       // mkdirat
  kFchmod,      // fchmod and fchmodat
  kFstat,       // fstat and fstatat
  kFlock,       // flock
  kFtruncate,   // ftruncate
  kMmap,        // mmap
  kUnlink,      // unlinkat
  kSocket,      // socket
  kConnect,     // connect
  kFallocate,   // posix_fallocate
  kRecordLock,  // fcntl's record locks (F_SETLK, F_GETLK)
  kCount
};

namespace sys {

int Open(const char* path, int flags, mode_t mode = 0);
int OpenAt(int dir_fd, const char* path, int flags, mode_t mode = 0);
int MkdirAt(int dir_fd, const char* path, mode_t mode);
int Fchmod(int fd, mode_t mode);
int FchmodAt(int dir_fd, const char* path, mode_t mode);
int Fstat(int fd, struct stat* info);
int FstatAt(int dir_fd, const char* path, struct stat* info, int flags);
// Retries on EINTR, so that a signal never ends a wait by itself.
int Flock(int fd, int operation);
int Ftruncate(int fd, off_t length);
void* Mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
int UnlinkAt(int dir_fd, const char* path, int flags);
int Socket(int domain, int type, int protocol);
int Connect(int fd, const struct sockaddr* address, socklen_t length);
// Reserves the blocks of [0, length): -1 with errno set (ENOSPC on a full
// file system) rather than posix_fallocate's returned code.
int Fallocate(int fd, off_t length);
// A write lock on the whole file (`lock` true, F_SETLK) or its release
// (false); never waits. -1 with errno set (EAGAIN when another process holds
// it).
int RecordLock(int fd, bool lock);
// The process that holds a write lock on the whole file, 0 when none does
// or the holder is not visible from here (another pid namespace), -1 with
// errno set on failure.
int RecordLockHolder(int fd);

// `fd` itself when it is above 2 (or negative); else a close-on-exec
// duplicate above 2, with `fd` closed (-1 with errno set when there is no
// room). The lock of a flock stays with the duplicate.
int AboveStandardDescriptors(int fd);

// True (with errno set) when an armed failure hits this call of `call`.
// Backends with calls of their own can check it before calling the system.
bool InjectedFailure(SysCall call);

}  // namespace sys

namespace testing {

// Makes the `nth` next call (1 = the very next one) of `call`, on any thread,
// fail with `error`. One failure can be armed per call at a time; arming
// again replaces it.
void FailNextCall(SysCall call, int error, unsigned nth = 1);
// Disarms every failure that has not struck yet.
void ClearInjectedFailures();

}  // namespace testing

}  // namespace lodera::platform
