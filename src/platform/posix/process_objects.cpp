// ProcessBlock and ProcessMutex on POSIX: entries of a table in this
// module's memory, looked up by name. Nothing is named outside the process,
// so another process (one with the same pid in another pid namespace, or
// one that reuses the pid of a dead process) can never find them, and they
// end with the process however it ends.
//
// Blocks are private anonymous mappings, so that a forked child works on its
// own copy. The child also starts with the table lock and every mutex free:
// a thread that held one at the fork does not exist there.
#include "platform/process_objects.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <new>
#include <string>

#include "platform/fork.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

struct BlockEntry {
  std::string name;
  std::uint32_t size = 0;
  void* memory = nullptr;
  unsigned holds = 0;
  BlockEntry* next = nullptr;
};

struct MutexEntry {
  std::string name;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  unsigned holds = 0;
  MutexEntry* next = nullptr;
};

// Guards both lists and the hold counts. Held only for a lookup or an
// update, never while waiting for anything, and no other lock is taken
// under it.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
BlockEntry* g_blocks = nullptr;
MutexEntry* g_mutexes = nullptr;

void StartChildFree() {
  ::pthread_mutex_init(&g_table_lock, nullptr);
  for (MutexEntry* entry = g_mutexes; entry != nullptr; entry = entry->next) {
    ::pthread_mutex_init(&entry->mutex, nullptr);
  }
}

// Registered when the module is loaded: registering later, under a lock that
// a fork's handlers wait for, could deadlock with that fork.
[[gnu::constructor]] void RegisterForkHandler() {
  AtFork(LockRank::kProcessObjects, nullptr, nullptr, &StartChildFree);
}

class TableLock {
 public:
  TableLock() { ::pthread_mutex_lock(&g_table_lock); }
  ~TableLock() { ::pthread_mutex_unlock(&g_table_lock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

template <class Entry>
Entry* Find(Entry* first, std::string_view name) {
  for (Entry* entry = first; entry != nullptr; entry = entry->next) {
    if (entry->name == name) return entry;
  }
  return nullptr;
}

template <class Entry>
void Unlink(Entry*& first, Entry* gone) {
  for (Entry** link = &first; *link != nullptr; link = &(*link)->next) {
    if (*link == gone) {
      *link = gone->next;
      return;
    }
  }
}

}  // namespace

NativeHandle ProcessBlockTraits::Invalid() {
  return 0;
}

void ProcessBlockTraits::Close(NativeHandle handle) {
  auto* entry = reinterpret_cast<BlockEntry*>(handle);
  const int saved = errno;
  {
    TableLock hold;
    if (--entry->holds != 0) return;
    Unlink(g_blocks, entry);
  }
  ::munmap(entry->memory, entry->size);
  delete entry;
  errno = saved;
}

Result<ProcessBlock> ProcessBlock::CreateOrOpen(std::string_view name, std::uint32_t size) {
  using R = Result<ProcessBlock>;
  if (name.empty() || size == 0) {
    errno = EINVAL;
    return R::Failure(EINVAL);
  }
  TableLock hold;
  ProcessBlock result;
  BlockEntry* entry = Find(g_blocks, name);
  if (entry != nullptr) {
    if (entry->size < size) {
      // Seen whole or not at all, as a mapping of the system's would be.
      errno = EACCES;
      return R::Failure(EACCES);
    }
  } else {
    void* memory =
        sys::Mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return R::Failure(static_cast<SystemCode>(errno));
    entry = new (std::nothrow) BlockEntry;
    if (entry == nullptr) {
      ::munmap(memory, size);
      errno = ENOMEM;
      return R::Failure(ENOMEM);
    }
    entry->name = std::string(name);
    entry->size = size;
    entry->memory = memory;
    entry->next = g_blocks;
    g_blocks = entry;
    result.created_ = true;
  }
  ++entry->holds;
  result.handle_.reset(reinterpret_cast<NativeHandle>(entry));
  result.address_ = entry->memory;
  return result;
}

NativeHandle ProcessMutexTraits::Invalid() {
  return 0;
}

void ProcessMutexTraits::Close(NativeHandle handle) {
  auto* entry = reinterpret_cast<MutexEntry*>(handle);
  {
    TableLock hold;
    if (--entry->holds != 0) return;
    Unlink(g_mutexes, entry);
  }
  delete entry;
}

Result<ProcessMutex> ProcessMutex::CreateOrOpen(std::string_view name) {
  using R = Result<ProcessMutex>;
  if (name.empty()) {
    errno = EINVAL;
    return R::Failure(EINVAL);
  }
  TableLock hold;
  MutexEntry* entry = Find(g_mutexes, name);
  if (entry == nullptr) {
    entry = new (std::nothrow) MutexEntry;
    if (entry == nullptr) {
      errno = ENOMEM;
      return R::Failure(ENOMEM);
    }
    entry->name = std::string(name);
    entry->next = g_mutexes;
    g_mutexes = entry;
  }
  ++entry->holds;
  ProcessMutex result;
  result.handle_.reset(reinterpret_cast<NativeHandle>(entry));
  return result;
}

bool ProcessMutex::Lock() {
  if (!valid()) {
    errno = EINVAL;
    return false;
  }
  const int error = ::pthread_mutex_lock(&reinterpret_cast<MutexEntry*>(handle_.get())->mutex);
  if (error != 0) errno = error;
  return error == 0;
}

void ProcessMutex::Unlock() {
  if (valid()) ::pthread_mutex_unlock(&reinterpret_cast<MutexEntry*>(handle_.get())->mutex);
}

}  // namespace lodera::platform
