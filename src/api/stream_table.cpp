// The StreamTable: issues handles in rotation, resolves them to counted
// references and frees a stream only when its last reference goes.
#include "api/stream_table.h"

#include <atomic>

#include "device/tovik.h"
#include "platform/fork.h"
#include "shared/named_mutex.h"

namespace lodera {
namespace {

struct StreamTable {
  // Guards everything below except `count`'s unlocked reads, and every
  // SpiStream's reference count. It is the library's outermost lock: a thread
  // takes it holding no other lock of the library, except this one again (a
  // last release under it calls back into the table through a host callback).
  // Under it a last release takes the port registry's lock.
  CriticalSection* lock = nullptr;
  SpiStream** slots = nullptr;  // kMaxStreams entries while any stream is open
  std::int32_t last_handle = 0;
  // Written under the lock; read without it by StreamTable_Count.
  std::atomic<std::int32_t> count{0};
  bool legacy_assigned = false;
  std::int32_t legacy_handle = 0;
};

constinit StreamTable g_table;

bool InRange(int handle) {
  return handle >= 0 && handle < kMaxStreams;
}

// Callers hold the lock.
SpiStream* AcquireLocked(int handle) {
  if (g_table.slots == nullptr) return nullptr;
  SpiStream* stream = g_table.slots[handle];
  if (stream != nullptr) ++stream->references;
  return stream;
}

// Callers hold the lock. Destroying the device under the lock keeps a
// concurrent acquire from ever seeing a half-freed stream.
void ReleaseLocked(SpiStream* stream) {
  if (--stream->references == 0) {
    Tovik_Stream_Destroy(stream->device);
    delete stream;
  }
}

// A fork waits until no other thread is inside the table's lock and holds
// it through the fork, so that the child finds it free and the table whole:
// a thread of the parent may hold it for a stream's destruction, which the
// child's copy of that thread would never finish. It is the outermost lock,
// so its prepare step runs before every other (lock_table.h). The registry's
// steps come after it, then the shared segments'.
CriticalSection* TableLock() {
  return g_table.lock;
}

}  // namespace

void StreamTable_Load() {
  // After the registry's (load step 3), so that this prepare step runs first.
  platform::HoldThroughForks<&TableLock, platform::LockRank::kStreamTable>();
  g_table.lock = CriticalSection_Create();
  g_table.slots = nullptr;
  g_table.last_handle = 0;
  g_table.count.store(0, std::memory_order_relaxed);
  g_table.legacy_assigned = false;
  g_table.legacy_handle = 0;
}

void StreamTable_Unload() {
  delete[] g_table.slots;
  g_table.slots = nullptr;
  CriticalSection_Destroy(g_table.lock);
  g_table.lock = nullptr;
}

int StreamTable_Enter(SpiStream* stream) {
  CriticalSectionGuard guard(g_table.lock);
  if (g_table.slots == nullptr) g_table.slots = new SpiStream* [kMaxStreams] {};
  const std::int32_t count = g_table.count.load(std::memory_order_relaxed);
  if (count >= kMaxStreams) return -1;
  // Fewer than 32 slots are occupied, so the walk ends.
  std::int32_t handle = g_table.last_handle;
  do {
    handle = (handle + 1) % kMaxStreams;
  } while (g_table.slots[handle] != nullptr);
  g_table.slots[handle] = stream;
  g_table.last_handle = handle;
  g_table.count.store(count + 1, std::memory_order_relaxed);
  stream->handle = handle;
  return handle;
}

SpiStream* StreamTable_Acquire(int handle) {
  if (!InRange(handle)) return nullptr;
  CriticalSectionGuard guard(g_table.lock);
  return AcquireLocked(handle);
}

SpiStream* StreamTable_AcquireLegacy() {
  CriticalSectionGuard guard(g_table.lock);
  if (!g_table.legacy_assigned) return nullptr;
  return AcquireLocked(g_table.legacy_handle);
}

void StreamTable_Release(SpiStream* stream) {
  if (stream == nullptr) return;
  CriticalSectionGuard guard(g_table.lock);
  ReleaseLocked(stream);
}

void StreamTable_ReleaseClosed(SpiStream* stream, void (*if_closed)(void* context), void* context) {
  if (stream == nullptr) return;
  CriticalSectionGuard guard(g_table.lock);
  const int handle = stream->handle;
  if (!InRange(handle) || g_table.slots == nullptr || g_table.slots[handle] != stream) {
    if_closed(context);
  }
  ReleaseLocked(stream);
}

void StreamTable_Close(int handle) {
  if (!InRange(handle)) return;
  CriticalSectionGuard guard(g_table.lock);
  if (g_table.slots == nullptr) return;
  SpiStream* stream = g_table.slots[handle];
  if (stream == nullptr) return;
  g_table.slots[handle] = nullptr;
  const std::int32_t count = g_table.count.load(std::memory_order_relaxed) - 1;
  g_table.count.store(count, std::memory_order_relaxed);
  if (count == 0) {
    delete[] g_table.slots;
    g_table.slots = nullptr;
  }
  // Forget the legacy stream before its last release can run host code.
  if (g_table.legacy_assigned && g_table.legacy_handle == handle) g_table.legacy_assigned = false;
  ReleaseLocked(stream);
}

void StreamTable_CloseStream(SpiStream* stream) {
  CriticalSectionGuard guard(g_table.lock);
  const int handle = stream->handle;
  if (!InRange(handle) || g_table.slots == nullptr || g_table.slots[handle] != stream) return;
  StreamTable_Close(handle);
}

int StreamTable_Count() {
  return g_table.count.load(std::memory_order_relaxed);
}

LegacyClaim StreamTable_ClaimLegacy(SpiStream* stream) {
  CriticalSectionGuard guard(g_table.lock);
  const int handle = stream->handle;
  if (!InRange(handle) || g_table.slots == nullptr || g_table.slots[handle] != stream) {
    return LegacyClaim::kGone;
  }
  if (!g_table.legacy_assigned) {
    g_table.legacy_assigned = true;
    g_table.legacy_handle = handle;
  }
  return g_table.legacy_handle == handle ? LegacyClaim::kClaimed : LegacyClaim::kTaken;
}

}  // namespace lodera
