#include "platform/posix/fork_safety.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace lodera::platform::posix {

// Every registered descriptor, and the process id. Built on first use, which
// also installs the fork handlers (uninstalled by the C library when the
// library is unloaded).
struct ForkRegistry {
  std::mutex lock;  // innermost; see fork_safety.h
  ForkClosedFd* head = nullptr;
  std::atomic<pid_t> pid{::getpid()};

  ForkRegistry() { ::pthread_atfork(&Prepare, &Parent, &Child); }

  static ForkRegistry& Get() {
    static ForkRegistry registry;
    return registry;
  }

  static void Prepare() { Get().lock.lock(); }
  static void Parent() { Get().lock.unlock(); }
  // The child runs on the forking thread's copy alone; close() is safe here.
  static void Child() {
    ForkRegistry& registry = Get();
    const int saved = errno;
    for (ForkClosedFd* node = registry.head; node != nullptr;) {
      ForkClosedFd* next = node->next_;
      ::close(node->fd_);
      node->fd_ = -1;
      node->prev_ = node->next_ = nullptr;
      node = next;
    }
    registry.head = nullptr;
    registry.pid.store(::getpid(), std::memory_order_relaxed);
    errno = saved;
    registry.lock.unlock();
  }
};

void ForkClosedFd::Lock() {
  ForkRegistry::Get().lock.lock();
}

void ForkClosedFd::Unlock() {
  ForkRegistry::Get().lock.unlock();
}

void ForkClosedFd::Insert(int fd) {
  ForkRegistry& registry = ForkRegistry::Get();
  fd_ = fd;
  prev_ = nullptr;
  next_ = registry.head;
  if (next_ != nullptr) next_->prev_ = this;
  registry.head = this;
}

void ForkClosedFd::Close() {
  if (fd_ < 0) return;
  const int saved = errno;
  ForkRegistry& registry = ForkRegistry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  if (fd_ >= 0) {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      registry.head = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }
  errno = saved;
}

pid_t CurrentPid() {
  return ForkRegistry::Get().pid.load(std::memory_order_relaxed);
}

}  // namespace lodera::platform::posix
