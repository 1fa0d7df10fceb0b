#include "platform/critical_section.h"

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace lodera::platform {
namespace {

pthread_mutex_t* Native(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}

void Initialize(unsigned char* storage) {
  pthread_mutexattr_t attributes;
  ::pthread_mutexattr_init(&attributes);
  // Nests on the owning thread, as a Windows critical section does.
  ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  // Initialising with default attributes cannot fail for lack of resources on
  // Linux; a failure here would leave an unusable lock, so stop at once.
  if (::pthread_mutex_init(new (storage) pthread_mutex_t, &attributes) != 0) std::abort();
  ::pthread_mutexattr_destroy(&attributes);
}

}  // namespace

CriticalSection::CriticalSection() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "storage too small");
  static_assert(alignof(pthread_mutex_t) <= 16, "storage not aligned enough");
  Initialize(storage_);
}

// The old state is dropped, not destroyed: destroying a held mutex is not
// allowed, and a Linux mutex owns nothing outside its storage.
void CriticalSection::Reinitialize() {
  Initialize(storage_);
}

CriticalSection::~CriticalSection() {
  ::pthread_mutex_destroy(Native(storage_));
}

void CriticalSection::Enter() {
  ::pthread_mutex_lock(Native(storage_));
}

void CriticalSection::Leave() {
  ::pthread_mutex_unlock(Native(storage_));
}

}  // namespace lodera::platform
