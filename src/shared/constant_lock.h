// A process-local lock for state that must work before any constructor of
// the module has run and after every static destructor (the library's unload
// runs after them): constant-initialised and trivially destructible on every
// platform, which std::mutex is not everywhere. Meant for locks held only
// briefly and rarely contended, so waiting threads just yield.
#pragma once

#include <atomic>
#include <thread>

namespace lodera {

class ConstantLock {
 public:
  constexpr ConstantLock() = default;
  void lock() {
    while (held_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { held_.clear(std::memory_order_release); }

 private:
  std::atomic_flag held_;
};

}  // namespace lodera
