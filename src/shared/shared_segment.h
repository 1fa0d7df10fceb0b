// SharedSegment: a small named block of memory that every process of the
// user's log-on sees as the same bytes while any of them holds it; and
// CacheSegment, an array of 16-bit words that start at 0xFFFF (nothing
// cached) whenever the block is created afresh.
//
// Kernel names: "qel_shm_" + name for the block; the NamedMutex rule for its
// mutex, which serialises creation and first filling between processes.
// Lock order inside Map: the segment's critical section, then its mutex.
//
// Fork (POSIX): a fork waits until no thread of the process is inside any
// segment's critical section and holds every one through the fork, so that
// a child finds each segment whole and its lock free, its mutex held by
// nobody, and maps, fills and reads its inherited segments as its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/shared_memory.h"
#include "shared/named_mutex.h"

namespace lodera {

inline constexpr std::uint16_t kNotCached = 0xFFFF;

// Registers the segments' fork steps (their rank, lock_table.h, orders them
// after the stream table's and the registry's). The first segment registers
// them itself when nothing has, for the programs that use segments without
// the library.
void SharedSegment_Load();

class SharedSegment {
 public:
  // `device_path`: the adapter the block belongs to (null for none), whose
  // state directory keeps it and its mutex on POSIX.
  SharedSegment(const char* name, std::uint32_t size, const char* device_path = nullptr);
  ~SharedSegment();
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  // The block's address, or null when it cannot be mapped (a later call
  // tries again). Once mapped, returns at once without locking.
  void* Map();
  // Whether this process's Map created the block; meaningful after Map.
  bool WasCreated() const { return created_; }
  NamedMutex& Mutex() { return mutex_; }
  const std::string& name() const { return name_; }
  std::uint32_t size() const { return size_; }

 protected:
  bool IsMapped() const { return address_.load(std::memory_order_acquire) != nullptr; }
  bool Unlinked() const { return mapping_.Unlinked(); }
  friend class CacheSegment;
  CriticalSection* Section() { return section_.get(); }

 private:
  struct SectionDeleter {
    void operator()(CriticalSection* section) const { CriticalSection_Destroy(section); }
  };

  // Gives up the view and the hold when the block's file lost its name;
  // true when it did. Called under section_.
  bool DropUnlinked();

  std::string name_;
  std::string device_;
  std::uint32_t size_;
  platform::SharedMemory mapping_;
  platform::MappedView view_;
  // The view's address once mapped: read without a lock by Map's fast path,
  // so it is published with release order after created_ and view_.
  std::atomic<void*> address_{nullptr};
  bool created_ = false;
  // Serialises Map (and CacheSegment's fill) between the threads of this
  // process. Taken before mutex_; the caller may hold any lock that comes
  // before the shared segments in the library's order (the stream table's,
  // the port registry's), none is needed. It is held while mutex_ is awaited,
  // which another process may hold, so a fork holds it (lock_table.h:
  // kSharedSegments), after the table's and the registry's and after the
  // list of segments' lock, and before any lock of the platform.
  std::unique_ptr<CriticalSection, SectionDeleter> section_;
  // Serialises creation and first filling of the block between processes.
  // Taken only inside section_ (in Map and in CacheSegment's fill, where it
  // nests). Declared after section_ so that it is destroyed first.
  NamedMutex mutex_;
  // Links in the list of live segments that a fork walks, under its lock.
  friend struct SegmentList;
  SharedSegment* prev_ = nullptr;
  SharedSegment* next_ = nullptr;
};

class CacheSegment : public SharedSegment {
 public:
  // Maps the block under its mutex and fills it with 0xFFFF when created.
  CacheSegment(const char* name, unsigned words, const char* device_path = nullptr);

  // The words, or null when the block does not map. When the constructor
  // could not map the block, a later call that maps it fills a block it
  // created with 0xFFFF as the constructor would have, so that a fresh block
  // never reads as cached zeros. Use this rather than Map().
  std::uint16_t* Words();
  // The words as last mapped, without the check above (null when unmapped):
  // for a store right after a Words() of the same call, where a block
  // removed in between only loses a word that the others never trusted.
  std::uint16_t* MappedWords() { return IsMapped() ? static_cast<std::uint16_t*>(Map()) : nullptr; }

 private:
  std::uint16_t* MapAndFill();

  unsigned words_;
};

}  // namespace lodera
