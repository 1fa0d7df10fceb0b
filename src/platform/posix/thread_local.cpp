/*
 * Per-thread slots are pthread keys carried as 32-bit indices, with kInvalidTlsIndex standing for
 * no key, and memory blocks come zero-filled from the C heap.
 */
#include "platform/thread_local.h"

#include <pthread.h>

#include <cstdlib>
#include <limits>

namespace lodera::platform {

static_assert(std::numeric_limits<pthread_key_t>::is_integer && sizeof(pthread_key_t) <= 4,
              "a pthread key must travel as a 32-bit index");

TlsIndex TlsAllocate(void (*at_thread_end)(void* value)) {
  pthread_key_t key;
  if (::pthread_key_create(&key, at_thread_end) != 0) return kInvalidTlsIndex;
  // The retry runs while the unusable key is still allocated, so pthread_key_create cannot return
  // it again and yields another.
  if (static_cast<TlsIndex>(key) == kInvalidTlsIndex) {
    // Never hand out the value that means "none"; keep this key unused.
    return TlsAllocate(at_thread_end);
  }
  return static_cast<TlsIndex>(key);
}

void TlsRelease(TlsIndex index) {
  if (index != kInvalidTlsIndex) ::pthread_key_delete(static_cast<pthread_key_t>(index));
}

void* TlsGet(TlsIndex index) {
  if (index == kInvalidTlsIndex) return nullptr;
  return ::pthread_getspecific(static_cast<pthread_key_t>(index));
}

bool TlsSet(TlsIndex index, void* value) {
  if (index == kInvalidTlsIndex) return false;
  return ::pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0;
}

void* GlobalAllocate(std::size_t bytes) {
  // calloc may return null for zero bytes, so one byte is requested and null means only failure.
  return std::calloc(1, bytes == 0 ? 1 : bytes);
}

void GlobalRelease(void* block) {
  std::free(block);
}

}  // namespace lodera::platform
