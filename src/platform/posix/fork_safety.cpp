#include "platform/posix/fork_safety.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/fork.h"

namespace lodera::platform::posix {

// Every registered descriptor, and the process id. Built on first use, which
// also installs the fork handlers (uninstalled by the C library when the
// library is unloaded).
struct ForkRegistry {
  // The gate: `active` threads are inside it (shared), `forking` while a
  // fork waits for them or runs. A thread only holds `lock` to count itself
  // in or out, never across a system call; the fork holds it from its
  // prepare step until the fork has happened. The waits are short yields,
  // not a condition variable: waiters of one would survive into the child
  // as phantoms that a later wake-up could wait for forever. Every wait is
  // for a system call of another thread to end, and only around a fork.
  std::mutex lock;
  int active = 0;
  bool forking = false;
  std::mutex list_lock;  // guards head and the nodes' links; taken inside the gate
  ForkClosedFd* head = nullptr;
  std::atomic<pid_t> pid{::getpid()};

  ForkRegistry() { AtFork(LockRank::kForkDescriptors, &Prepare, &Parent, &Child); }

  static ForkRegistry& Get() {
    static ForkRegistry registry;
    return registry;
  }

  // New entries wait while a fork is pending, so that a steady stream of
  // exchanges cannot hold it off.
  static void Prepare() {
    ForkRegistry& registry = Get();
    registry.lock.lock();
    registry.forking = true;
    while (registry.active != 0) {
      registry.lock.unlock();
      ::sched_yield();
      registry.lock.lock();
    }
    // Held through the fork.
  }
  static void Parent() {
    ForkRegistry& registry = Get();
    registry.forking = false;
    registry.lock.unlock();
  }
  // The child runs on the forking thread's copy alone, and no other thread
  // was inside the gate at the fork; close() is safe here.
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
    registry.forking = false;
    errno = saved;
    registry.lock.unlock();
  }
};

void ForkClosedFd::EnterShared() {
  ForkRegistry& registry = ForkRegistry::Get();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(registry.lock);
      if (!registry.forking) {
        ++registry.active;
        return;
      }
    }
    ::sched_yield();  // a fork is under way
  }
}

void ForkClosedFd::LeaveShared() {
  ForkRegistry& registry = ForkRegistry::Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  --registry.active;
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
