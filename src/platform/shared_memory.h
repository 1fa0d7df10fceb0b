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
// POSIX: a file in the state directory of the adapter the block belongs to
// (posix/state_directory.h), its blocks reserved before it is mapped (a full
// file system fails the open, never a later store); every holder keeps a
// shared flock on it, and the create/open and last-close decisions are made
// under a guard (an flock on the directory). The file is removed by the last
// close; a holder can tell when a cleaner removed or replaced it (Unlinked).
// A forked child keeps no copy of its parent's hold: the fork gives it a
// hold of its own on every block it keeps a view of, made before the fork
// returns, so that the parent closing at once cannot end the block under
// the child (a daemon keeps sharing it with later processes).
// Windows: CreateFileMappingW backed by the paging file, ERROR_ALREADY_EXISTS
// telling an existing block.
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
  // `device_path` is the adapter it belongs to (null for none; POSIX keeps
  // it in that adapter's state directory, Windows ignores it).
  static Result<SharedMemory> CreateOrOpen(std::string_view kernel_name, std::uint32_t size,
                                           const char* device_path = nullptr);

  bool valid() const { return handle_.valid(); }
  bool created() const { return created_; }
  std::uint32_t size() const { return size_; }

  // A read/write view of the whole block; an empty view (address null, with
  // the system error set) on failure.
  MappedView Map();

  // True when the block's file no longer has its name (a cleaner removed or
  // replaced it), so that the block is no longer the one the others share.
  // Always false on Windows.
  bool Unlinked() const;

 private:
  UniqueHandle<SharedMemoryTraits> handle_;
  std::uint32_t size_ = 0;
  bool created_ = false;
};

}  // namespace lodera::platform
