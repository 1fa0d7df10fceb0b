// Objects that every user inside one process finds by name and that nothing
// outside the process can reach: a zero-filled block of memory and a mutex.
// The per-thread storage facility keeps the thread list that all its copies
// in a process share in them.
//
// A block lives while some holder in the process keeps it; the next
// CreateOrOpen of a name nobody holds gets a fresh zero-filled block and is
// told that it created it. A mutex is owned by the thread that locked it and
// does not nest.
//
// Windows: a file mapping backed by the paging file and a mutex, named in
// the log-on's local namespace; the caller puts the process id into the
// names, so every module of the process finds them (SharedMemory,
// SystemMutex). POSIX: memory and a mutex of this process, found in a table
// of the module, with nothing in the file system: no other process can find
// them whatever its pid, and nothing is left behind however the process
// ends. Each module that carries its own copy of this layer has its own
// table. The child of a fork has private copies of both, its mutexes free
// (their users keep them from being held across a fork).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace lodera::platform {

struct ProcessBlockTraits {
  static NativeHandle Invalid();
  static void Close(NativeHandle handle);  // gives up the hold
};

class ProcessBlock {
 public:
  ProcessBlock() = default;

  // The block `name` of `size` bytes (at least one), created or, when this
  // process holds it already, opened; mapped read/write either way.
  static Result<ProcessBlock> CreateOrOpen(std::string_view name, std::uint32_t size);

  bool valid() const { return handle_.valid(); }
  bool created() const { return created_; }
  void* address() const { return address_; }

 private:
  UniqueHandle<ProcessBlockTraits> handle_;
  void* address_ = nullptr;
  bool created_ = false;
};

struct ProcessMutexTraits {
  static NativeHandle Invalid();
  static void Close(NativeHandle handle);
};

class ProcessMutex {
 public:
  ProcessMutex() = default;

  static Result<ProcessMutex> CreateOrOpen(std::string_view name);

  bool valid() const { return handle_.valid(); }

  // Waits without a limit; false (with the system error set) when the wait
  // failed and the mutex is not held.
  bool Lock();
  void Unlock();

 private:
  UniqueHandle<ProcessMutexTraits> handle_;
};

}  // namespace lodera::platform
