// A process-local lock that nests on the thread that holds it
// (CRITICAL_SECTION on Windows, a recursive pthread mutex on POSIX).
#pragma once

#include <cstddef>

namespace lodera::platform {

class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  void Leave();

  // In a forked child only, from a fork handler's child step: makes this a
  // new, free lock, whoever held it at the fork. The child's one thread
  // cannot give up a hold taken by a thread of the parent (on POSIX the
  // owner is a thread id the child does not have).
  void Reinitialize();

 private:
  // Holds the system object in place; each backend checks that it fits.
  alignas(16) unsigned char storage_[64];
};

}  // namespace lodera::platform
