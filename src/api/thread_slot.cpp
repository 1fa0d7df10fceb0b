#include "api/thread_slot.h"

#include <mutex>
#include <new>
#include <utility>

#include "api/last_error.h"
#include "platform/fork.h"
#include "platform/process.h"
#include "platform/process_objects.h"
#include "platform/system_error.h"
#include "platform/thread_local.h"

namespace lodera {

struct ThreadSlotEntry {
  ThreadSlot* key;
  void* value;
  ThreadSlotEntry* thread_next;
  ThreadSlotEntry** thread_link;  // whatever points at this entry in its thread's list
  ThreadSlotEntry* key_next;
  ThreadSlotEntry** key_link;  // whatever points at this entry in its key's list
  // The thread record whose list holds this entry. Last, so that the fields
  // before it keep the layout that other instances write through.
  ThreadSlotRecord* record;
};

struct ThreadSlotRecord {
  ThreadSlotEntry* first;
  ThreadSlotRecord* next;
  ThreadSlotRecord* prev;
};

namespace {

// The process-wide block shared by every instance of the facility.
struct SharedBlock {
  std::uint32_t holders;
  std::uint32_t thread_index;
  ThreadSlotRecord* first;
};

}  // namespace

struct ThreadSlotHolder {
  std::uint32_t keys = 0;
  platform::ProcessBlock mapping;
  SharedBlock* block = nullptr;
  // The process block could not be had, so `block` is this instance's own
  // (global memory), shared with nobody.
  bool private_block = false;
};

namespace {

constinit ThreadSlotFacility g_module_facility;

// The instances a fork waits for. Taken before any instance's local lock.
constinit ConstantLock g_registered_lock;
constinit ThreadSlotFacility* g_registered = nullptr;
constinit std::once_flag g_fork_handlers;

// Entries, thread records and holders live in fixed global blocks, apart from
// the C++ heap that keys and values come from.
template <class T>
T* NewGlobal() {
  void* memory = platform::GlobalAllocate(sizeof(T));
  return memory != nullptr ? ::new (memory) T() : nullptr;
}

template <class T>
void DeleteGlobal(T* object) {
  object->~T();
  platform::GlobalRelease(object);
}

// Storing a value happens while callers are about to read the system error
// of a failed call; the facility's own system calls must not disturb it.
class SystemErrorKeeper {
 public:
  SystemErrorKeeper() : code_(platform::LastSystemError()) {}
  ~SystemErrorKeeper() { platform::SetLastSystemError(code_); }
  SystemErrorKeeper(const SystemErrorKeeper&) = delete;
  SystemErrorKeeper& operator=(const SystemErrorKeeper&) = delete;

 private:
  platform::SystemCode code_;
};

// "TLS Memory " / "TLS Mutex " followed by the process id in eight lower-case
// hexadecimal digits.
void ObjectName(char (&name)[32], const char* prefix, std::uint32_t pid) {
  BoundedFormat(name, static_cast<int>(sizeof name), "%s%08x", prefix, static_cast<unsigned>(pid));
}

}  // namespace

ThreadSlotFacility& ThreadSlotFacility::Module() {
  return g_module_facility;
}

void ThreadSlotFacility::LoadMutex() {
  // An earlier load step that raised an error has already opened it.
  if (mutex_ != nullptr) return;
  mutex_held_ = false;
}

void ThreadSlotFacility::UnloadMutex() {
  std::lock_guard<ConstantLock> hold(local_lock_);
  if (mutex_ == nullptr) return;
  delete mutex_;
  mutex_ = nullptr;
}

std::uint32_t ThreadSlotFacility::SharedHolders() {
  Lock();
  std::uint32_t holders = 0;
  if (holder_ != nullptr && holder_->block != nullptr) holders = holder_->block->holders;
  Unlock();
  return holders;
}

std::uint32_t ThreadSlotFacility::ThreadRecords() {
  Lock();
  std::uint32_t records = 0;
  if (holder_ != nullptr && holder_->block != nullptr) {
    for (const ThreadSlotRecord* record = holder_->block->first; record != nullptr;
         record = record->next) {
      ++records;
    }
  }
  Unlock();
  return records;
}

void ThreadSlotFacility::Lock() {
  local_lock_.lock();
  if (mutex_ == nullptr) {
    char name[32];
    ObjectName(name, "TLS Mutex ", platform::CurrentProcessId());
    auto opened = platform::ProcessMutex::CreateOrOpen(name);
    if (opened.ok()) mutex_ = new (std::nothrow) platform::ProcessMutex(std::move(opened).value());
  }
  // Without the process mutex (the system refused it) the local lock still
  // keeps this instance's threads apart.
  mutex_held_ = mutex_ != nullptr && mutex_->Lock();
}

void ThreadSlotFacility::Unlock() {
  if (mutex_held_) mutex_->Unlock();
  mutex_held_ = false;
  local_lock_.unlock();
}

// Under the lock.
void ThreadSlotFacility::MapSharedBlock() {
  ThreadSlotHolder* holder = holder_;
  char name[32];
  ObjectName(name, "TLS Memory ", platform::CurrentProcessId());
  auto opened = platform::ProcessBlock::CreateOrOpen(name, sizeof(SharedBlock));
  if (!opened.ok()) {
    // Without the process block this instance keeps its records to itself
    // rather than losing every error.
    auto* own = NewGlobal<SharedBlock>();
    if (own == nullptr) return;
    own->holders = 1;
    own->thread_index = platform::TlsAllocate();
    holder->block = own;
    holder->private_block = true;
    return;
  }
  auto* block = static_cast<SharedBlock*>(opened->address());
  if (opened->created()) {
    block->holders = 0;
    block->thread_index = platform::TlsAllocate();
    block->first = nullptr;
  }
  ++block->holders;
  holder->mapping = std::move(opened).value();
  holder->block = block;
}

ThreadSlotRecord* ThreadSlotFacility::FindOrCreateThreadRecord() {
  Lock();
  SharedBlock* block = nullptr;
  if (holder_ != nullptr) {
    if (holder_->block == nullptr) MapSharedBlock();
    block = holder_->block;
  }
  Unlock();
  if (block == nullptr || block->thread_index == platform::kInvalidTlsIndex) return nullptr;

  // The shared index is written once, when the block is made, so it is read
  // without the lock.
  const platform::TlsIndex index = block->thread_index;
  auto* record = static_cast<ThreadSlotRecord*>(platform::TlsGet(index));
  if (record != nullptr) return record;
  record = NewGlobal<ThreadSlotRecord>();
  if (record == nullptr) return nullptr;
  if (!platform::TlsSet(index, record)) {
    DeleteGlobal(record);
    return nullptr;
  }
  Lock();
  record->next = block->first;
  if (block->first != nullptr) block->first->prev = record;
  block->first = record;
  Unlock();
  return record;
}

// Called once the holder's last key is gone and nobody else can reach it.
void ThreadSlotFacility::RetireHolder(ThreadSlotHolder* holder) {
  if (holder->block != nullptr) {
    Lock();
    SharedBlock* block = holder->block;
    if (--block->holders == 0) {
      for (ThreadSlotRecord* record = block->first; record != nullptr;) {
        ThreadSlotRecord* next = record->next;
        DeleteGlobal(record);
        record = next;
      }
      block->first = nullptr;
      platform::TlsRelease(block->thread_index);
    }
    if (holder->private_block) DeleteGlobal(block);
    // Closed under the mutex, so that the next instance to open the block
    // decides between a fresh and an existing block only after this one is
    // gone.
    holder->mapping = platform::ProcessBlock();
    holder->block = nullptr;
    Unlock();
  }
  DeleteGlobal(holder);
}

ThreadSlot* ThreadSlot::Create(Cleanup cleanup) {
  return Create(cleanup, g_module_facility);
}

ThreadSlot* ThreadSlot::Create(Cleanup cleanup, ThreadSlotFacility& facility) {
  SystemErrorKeeper keep;
  platform::TlsIndex index = platform::TlsAllocate(&ThreadSlot::AtThreadEnd);
  if (index == platform::kInvalidTlsIndex) return nullptr;
  auto* key = new (std::nothrow) ThreadSlot();
  if (key == nullptr) {
    platform::TlsRelease(index);
    return nullptr;
  }
  key->facility_ = &facility;
  key->index_ = index;
  key->cleanup_ = cleanup;
  // Registered outside every lock of the facility: a fork in another thread
  // runs the handlers while the system's registration is held.
  std::call_once(g_fork_handlers, [] {
    platform::AtFork(platform::LockRank::kThreadSlot, &ThreadSlotFacility::BeforeFork,
                     &ThreadSlotFacility::AfterFork, &ThreadSlotFacility::AfterFork);
  });
  {
    std::lock_guard<ConstantLock> listed(g_registered_lock);
    std::lock_guard<ConstantLock> hold(facility.local_lock_);
    if (facility.holder_ == nullptr) facility.holder_ = NewGlobal<ThreadSlotHolder>();
    if (facility.holder_ != nullptr) {
      ++facility.holder_->keys;
      if (!facility.registered_) {
        facility.next_registered_ = g_registered;
        g_registered = &facility;
        facility.registered_ = true;
      }
      return key;
    }
  }
  platform::TlsRelease(index);
  delete key;
  return nullptr;
}

// A thread ends with an entry of this key (POSIX): its value is cleaned up
// and the entry freed, and the thread's record too once it holds no entry of
// any key. Nothing of that thread can use them any more: the message address
// a host took from the last error is valid only until the thread's next call
// or its end.
void ThreadSlot::AtThreadEnd(void* stored) {
  auto* entry = static_cast<ThreadSlotEntry*>(stored);
  ThreadSlot* key = entry->key;
  ThreadSlotFacility& facility = *key->facility_;
  facility.Lock();
  *entry->key_link = entry->key_next;
  if (entry->key_next != nullptr) entry->key_next->key_link = entry->key_link;
  *entry->thread_link = entry->thread_next;
  if (entry->thread_next != nullptr) entry->thread_next->thread_link = entry->thread_link;
  // The thread's value under the shared index may already read null here
  // (the system clears every index of an ending thread, in its own order),
  // so the entry names its record.
  SharedBlock* block = facility.holder_ != nullptr ? facility.holder_->block : nullptr;
  ThreadSlotRecord* record = entry->record;
  if (block != nullptr && record != nullptr && record->first == nullptr) {
    if (record->prev != nullptr) {
      record->prev->next = record->next;
    } else {
      block->first = record->next;
    }
    if (record->next != nullptr) record->next->prev = record->prev;
    platform::TlsSet(block->thread_index, nullptr);
  } else {
    record = nullptr;
  }
  facility.Unlock();
  // Outside the lock, as at the key's destruction.
  if (key->cleanup_ != nullptr && entry->value != nullptr) {
    try {
      key->cleanup_(entry->value);
    } catch (...) {
      // Nothing can report it at a thread's end.
    }
  }
  DeleteGlobal(entry);
  if (record != nullptr) DeleteGlobal(record);
}

void ThreadSlot::Destroy(ThreadSlot* key) {
  if (key == nullptr) return;
  SystemErrorKeeper keep;
  ThreadSlotFacility& facility = *key->facility_;
  // First, so that no thread that ends from here on runs AtThreadEnd for an
  // entry this loop frees. (One already inside AtThreadEnd at this moment
  // races with the unload itself, which also takes its code away.)
  platform::TlsRelease(key->index_);

  bool mapped = false;
  {
    std::lock_guard<ConstantLock> hold(facility.local_lock_);
    mapped = facility.holder_ != nullptr && facility.holder_->block != nullptr;
  }
  // Entries exist only once the shared block is mapped; a key that never
  // stored anything leaves the named mutex unopened.
  while (mapped) {
    facility.Lock();
    ThreadSlotEntry* entry = key->first_;
    if (entry != nullptr) {
      *entry->key_link = entry->key_next;
      if (entry->key_next != nullptr) entry->key_next->key_link = entry->key_link;
      *entry->thread_link = entry->thread_next;
      if (entry->thread_next != nullptr) entry->thread_next->thread_link = entry->thread_link;
    }
    facility.Unlock();
    if (entry == nullptr) break;
    // Outside the mutex, so that a clean-up may use the facility itself.
    if (key->cleanup_ != nullptr && entry->value != nullptr) {
      try {
        key->cleanup_(entry->value);
      } catch (...) {
        // A failing clean-up must not keep the remaining values from theirs.
      }
    }
    DeleteGlobal(entry);
  }

  ThreadSlotHolder* retired = nullptr;
  {
    std::lock_guard<ConstantLock> hold(facility.local_lock_);
    if (facility.holder_ != nullptr && --facility.holder_->keys == 0) {
      retired = facility.holder_;
      facility.holder_ = nullptr;
    }
  }
  if (retired != nullptr) {
    facility.RetireHolder(retired);
    facility.UnregisterIfIdle();
  }
  delete key;
}

void ThreadSlotFacility::UnregisterIfIdle() {
  std::lock_guard<ConstantLock> listed(g_registered_lock);
  std::lock_guard<ConstantLock> hold(local_lock_);
  // A key created meanwhile keeps the instance on the list.
  if (!registered_ || holder_ != nullptr) return;
  for (ThreadSlotFacility** link = &g_registered; *link != nullptr;
       link = &(*link)->next_registered_) {
    if (*link == this) {
      *link = next_registered_;
      break;
    }
  }
  next_registered_ = nullptr;
  registered_ = false;
}

// A lock held by another thread at the fork would stay held in the child,
// where that thread does not exist; so the fork waits until no thread is
// inside any instance's lock and holds them all through it. Each is held
// only briefly and never while waiting for anything but the process mutex,
// which its holder gives up without taking another local lock, so this ends.
void ThreadSlotFacility::BeforeFork() {
  g_registered_lock.lock();
  for (ThreadSlotFacility* facility = g_registered; facility != nullptr;
       facility = facility->next_registered_) {
    facility->local_lock_.lock();
  }
}

void ThreadSlotFacility::AfterFork() {
  for (ThreadSlotFacility* facility = g_registered; facility != nullptr;
       facility = facility->next_registered_) {
    facility->local_lock_.unlock();
  }
  g_registered_lock.unlock();
}

bool ThreadSlot::Store(void* value) {
  auto* entry = static_cast<ThreadSlotEntry*>(platform::TlsGet(index_));
  if (entry != nullptr) {
    entry->value = value;
    return true;
  }
  // A thread without an entry already reads null.
  if (value == nullptr) return true;

  SystemErrorKeeper keep;
  entry = NewGlobal<ThreadSlotEntry>();
  if (entry == nullptr) return false;
  ThreadSlotRecord* record = facility_->FindOrCreateThreadRecord();
  if (record == nullptr || !platform::TlsSet(index_, entry)) {
    DeleteGlobal(entry);
    return false;
  }
  entry->key = this;
  entry->value = value;
  entry->record = record;
  facility_->Lock();
  entry->thread_next = record->first;
  entry->thread_link = &record->first;
  if (record->first != nullptr) record->first->thread_link = &entry->thread_next;
  record->first = entry;
  entry->key_next = first_;
  entry->key_link = &first_;
  if (first_ != nullptr) first_->key_link = &entry->key_next;
  first_ = entry;
  facility_->Unlock();
  return true;
}

void* ThreadSlot::Fetch() const {
  auto* entry = static_cast<ThreadSlotEntry*>(platform::TlsGet(index_));
  return entry != nullptr ? entry->value : nullptr;
}

// The load-time steps of the module's facility.
void ThreadSlot_LoadMutex() {
  g_module_facility.LoadMutex();
}
void ThreadSlot_UnloadMutex() {
  g_module_facility.UnloadMutex();
}

}  // namespace lodera
