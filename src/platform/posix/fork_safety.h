// Descriptors that a child forked without exec must not keep, and the
// process id as it stands after a fork.
//
// O_CLOEXEC covers exec, but a plain fork copies every descriptor: a copy of
// an adapter's lock file keeps its flock alive after this process has died,
// and a copy of a device socket keeps the driver's connection open after this
// process has closed its own. Each such descriptor lives in a ForkClosedFd;
// a fork handler closes every one of them in the child. Closing a copy
// neither unlocks the parent's flock nor ends its connection.
//
// The birth and the close of every such descriptor happen under the
// registry's gate, taken shared (so threads never wait for each other's
// system calls), and the fork handler's prepare step takes it exclusive, so
// no fork comes between a descriptor's creation and its registration or
// between its close and its removal. The gate and the list lock inside it
// are innermost: nothing else is taken while they are held.
#pragma once

#include <sys/types.h>

namespace lodera::platform::posix {

class ForkClosedFd {
 public:
  ForkClosedFd() = default;
  ~ForkClosedFd() { Close(); }
  ForkClosedFd(const ForkClosedFd&) = delete;
  ForkClosedFd& operator=(const ForkClosedFd&) = delete;

  // Runs `make` (a descriptor, or -1 with errno set) and registers what it
  // returns. Replaces nothing: the object must be empty.
  template <class Make>
  int Open(Make&& make) {
    EnterShared();
    const int fd = make();
    if (fd >= 0) Insert(fd);
    LeaveShared();
    return fd;
  }

  // Unregisters and closes the descriptor, keeping errno. Does nothing when
  // it is empty, or when the fork handler of this child closed it already.
  void Close();

  int fd() const { return fd_; }

 private:
  friend struct ForkRegistry;
  static void EnterShared();
  static void LeaveShared();
  void Insert(int fd);
  void Remove();

  int fd_ = -1;
  ForkClosedFd* prev_ = nullptr;
  ForkClosedFd* next_ = nullptr;
};

// getpid() without a system call: read once, refreshed in a forked child.
pid_t CurrentPid();

}  // namespace lodera::platform::posix
