// Named shared-memory blocks in the per-user namespace, with the lifetime of
// Windows paging-file mappings: a block lives exactly while some process holds
// it open; a process that dies gives its hold up; the next process to open a
// name that nobody holds gets a fresh zero-filled block and is told that it
// created it. A stale block left behind by a crashed process is never handed
// out as existing.
//
// A block has at least one byte. A view is of the whole block as the caller
// sized it; mapping fails when an existing block is smaller than that.
//
// POSIX: a file on a memory file system in the per-user namespace directory
// (posix/runtime_dir.h); every holder keeps a shared flock on it, and the
// create/open and last-close decisions are made under a guard (an flock on
// the directory). The file is removed by the last close. A forked child
// keeps no copy of its parent's hold: its copies of a holder's descriptors
// are closed at the fork, and every block it keeps a view of gets a hold of
// the child's own, as if the child had opened it, so the block lives on
// while the child does (a daemon keeps sharing it with later processes).
// Windows:
// CreateFileMappingW backed by the paging file, ERROR_ALREADY_EXISTS telling
// an existing block.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/handle.h"
#include "platform/result.h"

namespace lodera::platform {

struct SharedMemoryTraits {
  static NativeHandle Invalid();
  static void Close(NativeHandle handle);  // gives up the hold
};

class MappedView {
 public:
  MappedView() = default;
  MappedView(void* address, std::uint32_t size) : address_(address), size_(size) {}
  MappedView(MappedView&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedView& operator=(MappedView&& other) noexcept {
    if (this != &other) {
      reset();
      address_ = std::exchange(other.address_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView() { reset(); }

  void* address() const { return address_; }
  std::uint32_t size() const { return size_; }
  // Unmaps the view (each backend's own call) and leaves it empty.
  void reset();

 private:
  void* address_ = nullptr;
  std::uint32_t size_ = 0;
};

class SharedMemory {
 public:
  SharedMemory() = default;

  // Creates the block `kernel_name` of `size` bytes, or opens it when some
  // process holds it; `created()` tells which.
  static Result<SharedMemory> CreateOrOpen(std::string_view kernel_name, std::uint32_t size);

  bool valid() const { return handle_.valid(); }
  bool created() const { return created_; }
  std::uint32_t size() const { return size_; }

  // A read/write view of the whole block; an empty view (address null, with
  // the system error set) on failure.
  MappedView Map();

 private:
  UniqueHandle<SharedMemoryTraits> handle_;
  std::uint32_t size_ = 0;
  bool created_ = false;
};

}  // namespace lodera::platform
