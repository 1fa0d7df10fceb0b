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
// The registry lock is taken around the birth and the close of every such
// descriptor and by the fork handler's prepare step, so no fork comes between
// a descriptor's creation and its registration. It is the innermost lock:
// nothing else is taken while it is held.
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
    Lock();
    const int fd = make();
    if (fd >= 0) Insert(fd);
    Unlock();
    return fd;
  }

  // Unregisters and closes the descriptor, keeping errno. Does nothing when
  // it is empty, or when the fork handler of this child closed it already.
  void Close();

  int fd() const { return fd_; }

 private:
  friend struct ForkRegistry;
  static void Lock();
  static void Unlock();
  void Insert(int fd);

  int fd_ = -1;
  ForkClosedFd* prev_ = nullptr;
  ForkClosedFd* next_ = nullptr;
};

// getpid() without a system call: read once, refreshed in a forked child.
pid_t CurrentPid();

}  // namespace lodera::platform::posix
