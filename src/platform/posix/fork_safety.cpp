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
  // Shared around each descriptor's birth or close, exclusive for a fork.
  // Writers first, so that a steady stream of exchanges cannot hold a fork
  // off.
  pthread_rwlock_t gate;
  std::mutex list_lock;  // guards head and the nodes' links; taken inside the gate
  ForkClosedFd* head = nullptr;
  std::atomic<pid_t> pid{::getpid()};

  ForkRegistry() {
    MakeGate();
    ::pthread_atfork(&Prepare, &Parent, &Child);
  }

  void MakeGate() {
    pthread_rwlockattr_t attributes;
    ::pthread_rwlockattr_init(&attributes);
    ::pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    ::pthread_rwlock_init(&gate, &attributes);
    ::pthread_rwlockattr_destroy(&attributes);
  }

  static ForkRegistry& Get() {
    static ForkRegistry registry;
    return registry;
  }

  static void Prepare() { ::pthread_rwlock_wrlock(&Get().gate); }
  static void Parent() { ::pthread_rwlock_unlock(&Get().gate); }
  // The child runs on the forking thread's copy alone, and no other thread
  // was inside the gate at the fork; close() is safe here. The gate is made
  // anew rather than unlocked: its write hold names the parent's thread,
  // which the child's thread is not.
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
    registry.MakeGate();
    errno = saved;
  }
};

void ForkClosedFd::EnterShared() {
  ::pthread_rwlock_rdlock(&ForkRegistry::Get().gate);
}

void ForkClosedFd::LeaveShared() {
  ::pthread_rwlock_unlock(&ForkRegistry::Get().gate);
}

void ForkClosedFd::Insert(int fd) {
  ForkRegistry& registry = ForkRegistry::Get();
  std::lock_guard<std::mutex> guard(registry.list_lock);
  fd_ = fd;
  prev_ = nullptr;
  next_ = registry.head;
  if (next_ != nullptr) next_->prev_ = this;
  registry.head = this;
}

void ForkClosedFd::Remove() {
  ForkRegistry& registry = ForkRegistry::Get();
  std::lock_guard<std::mutex> guard(registry.list_lock);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    registry.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

void ForkClosedFd::Close() {
  if (fd_ < 0) return;
  const int saved = errno;
  EnterShared();
  Remove();
  ::close(fd_);
  fd_ = -1;
  LeaveShared();
  errno = saved;
}

pid_t CurrentPid() {
  return ForkRegistry::Get().pid.load(std::memory_order_relaxed);
}

}  // namespace lodera::platform::posix
