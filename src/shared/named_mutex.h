// NamedMutex: a system mutex named after an object of the library (an
// adapter's device path, a shared segment's name), shared by every process
// that uses the adapter it belongs to (on Windows, of the log-on); and the
// four critical-section functions.
//
// Kernel name: "qel_mutex_" + name, with each of . \ / " * replaced by '-'.
// The recursion count belongs to the object, not to a thread: one object is
// used by one thread at a time, and two objects of one name are independent
// holders. Lock order: see the comments at each user.
#pragma once

#include <cstdint>
#include <string>

#include "platform/critical_section.h"

namespace lodera {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

class NamedMutex {
 public:
  // Creates or opens the system mutex; never waits. A refused name leaves
  // the object without a handle: every Lock then returns false.
  // `device_path` is the adapter the mutex belongs to (null for none), whose
  // state directory keeps it on POSIX.
  explicit NamedMutex(const char* name, const char* device_path = nullptr);
  ~NamedMutex();  // gives up every level still held, closes the handle
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // True when the object holds the mutex after the call. Nests without a
  // system call when already held; an abandoned mutex counts as obtained.
  // kInfinite waits while the mutex changes hands; on POSIX it gives up
  // when one holder keeps it for several exchange time-outs or is stopped.
  bool Lock(std::uint32_t timeout_ms);
  void Unlock();
  bool IsLocked() const;

  static std::string KernelName(const char* name);

 private:
  struct Record;
  Record* record_;
};

using CriticalSection = platform::CriticalSection;

CriticalSection* CriticalSection_Create();
void CriticalSection_Enter(CriticalSection* section);
void CriticalSection_Leave(CriticalSection* section);
void CriticalSection_Destroy(CriticalSection* section);

// Enters a critical section for the rest of a scope.
class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection* section) : section_(section) {
    CriticalSection_Enter(section_);
  }
  ~CriticalSectionGuard() { CriticalSection_Leave(section_); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection* section_;
};

}  // namespace lodera
