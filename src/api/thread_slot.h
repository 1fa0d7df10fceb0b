// ThreadSlot: per-thread storage keys with a clean-up function, built so that
// every copy of this facility in one process (Lodera and any other module
// that carries it) shares one list of thread records.
//
// Pieces:
// - a key (ThreadSlot, ordinary heap): its own thread-local index, pointing at
//   the calling thread's entry, the clean-up function and the key's entries;
// - an entry per key and thread that stored a value, linked both into the
//   key's list and into the thread's list (global memory blocks);
// - a thread record per thread that stored anything, all of them in one list
//   reached through a thread-local index shared by the whole process (global
//   memory blocks);
// - the process block "TLS Memory " + the process id as eight lower-case hex
//   digits (platform/process_objects.h): holder count, the shared
//   thread-local index and the first thread record. Three 32-bit fields in a
//   32-bit process; the record address is pointer-sized, so the block is 16
//   bytes in a 64-bit process;
// - a holder per facility instance (global memory block): live keys and the
//   hold on the process block, made with the first key, freed with the last;
// - the process mutex "TLS Mutex " + the same process id, opened when first
//   needed and kept until ThreadSlot_UnloadMutex().
//
// On POSIX a thread's values are cleaned up when it ends, and its entries and
// its thread record freed (once no key of any instance has an entry of that
// thread); Windows does nothing at a thread's end, so there they stay until
// their key is destroyed. Destroying a key runs the clean-up for every
// non-null value it still holds. Clean-ups run outside the mutex, ignoring any
// exception, so that a clean-up may use the facility itself.
//
// A fork waits until no thread is inside any instance's lock, so the child
// finds every lock free and every list whole; it goes on with its own copy of
// the forking thread's values.
//
// Failures of the system are not reported. Without a thread-local index or
// global memory, Store returns false and the value is simply not kept; an
// instance that cannot have the process block keeps its thread records in a
// block of its own, shared with nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "shared/constant_lock.h"

namespace lodera {

// The facility's process-local locks are ConstantLocks (shared/constant_lock.h):
// held only briefly and rarely contended (a thread's first error, key creation
// and destruction).

namespace platform {
class ProcessMutex;
}

class ThreadSlotFacility;
struct ThreadSlotEntry;
struct ThreadSlotRecord;
struct ThreadSlotHolder;

class ThreadSlot {
 public:
  using Cleanup = void (*)(void* value);

  // A new key of `facility`; null when the system has no thread-local index
  // or no memory left.
  static ThreadSlot* Create(Cleanup cleanup, ThreadSlotFacility& facility);
  static ThreadSlot* Create(Cleanup cleanup);  // of this module's facility
  // Runs the clean-up of every thread's non-null value and frees the key.
  static void Destroy(ThreadSlot* key);

  // Sets the calling thread's value; an earlier value is replaced without its
  // clean-up. False when the system refused the memory for it.
  bool Store(void* value);
  // The calling thread's value; null when it has none.
  void* Fetch() const;

  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

 private:
  friend class ThreadSlotFacility;
  ThreadSlot() = default;
  ~ThreadSlot() = default;
  static void AtThreadEnd(void* entry);

  ThreadSlotFacility* facility_ = nullptr;
  std::uint32_t index_ = 0;
  Cleanup cleanup_ = nullptr;
  ThreadSlotEntry* first_ = nullptr;  // guarded by the facility's lock
};

// One instance of the facility. Every module has exactly one (Module());
// tests build more to stand in for other modules of the same process.
class ThreadSlotFacility {
 public:
  constexpr ThreadSlotFacility() = default;
  ~ThreadSlotFacility() = default;
  ThreadSlotFacility(const ThreadSlotFacility&) = delete;
  ThreadSlotFacility& operator=(const ThreadSlotFacility&) = delete;

  static ThreadSlotFacility& Module();

  // Marks the mutex handle as not yet created (load) and closes it (unload,
  // after the last key is gone).
  void LoadMutex();
  void UnloadMutex();

  // The holder count of the process block, as this instance sees it; 0 when
  // this instance has not mapped the block.
  std::uint32_t SharedHolders();
  // The thread records on the list of this instance's block (for tests).
  std::uint32_t ThreadRecords();

 private:
  friend class ThreadSlot;

  // The facility's lock: local_lock_, then the named mutex (opened here when
  // first needed).
  void Lock();
  void Unlock();
  ThreadSlotRecord* FindOrCreateThreadRecord();
  void MapSharedBlock();
  void RetireHolder(ThreadSlotHolder* holder);

  // Every instance with a holder is on one list, so that a fork can wait
  // until none of them is inside its lock (BeforeFork takes every local
  // lock; AfterFork, in parent and child, gives them back).
  static void BeforeFork();
  static void AfterFork();
  void UnregisterIfIdle();

  // Guards, for this instance, the opening of mutex_, the holder and its key
  // count; with mutex_, taken right after it, it guards the key and thread
  // lists, the shared list and the mapping of the process block (mutex_
  // alone keeps the other instances of the process out). These two are the
  // innermost locks of the library: a caller may hold any other lock (a
  // failure raised under the registry lock stores its record), and nothing
  // else is taken while they are held, except the process table's lock
  // inside the platform. mutex_ is only ever held under local_lock_, so a
  // fork that holds every local lock finds it free.
  ConstantLock local_lock_;
  platform::ProcessMutex* mutex_ = nullptr;  // "TLS Mutex <pid>", heap
  bool mutex_held_ = false;                  // this instance's wait obtained mutex_
  ThreadSlotHolder* holder_ = nullptr;       // global memory
  // On the fork list; guarded by the list's lock, taken before local_lock_.
  bool registered_ = false;
  ThreadSlotFacility* next_registered_ = nullptr;
};

}  // namespace lodera
