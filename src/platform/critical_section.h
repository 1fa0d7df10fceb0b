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

 private:
  // Holds the system object in place; each backend checks that it fits.
  alignas(16) unsigned char storage_[64];
};

}  // namespace lodera::platform
