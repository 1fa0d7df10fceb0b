#include "shared/named_mutex.h"

#include "platform/process.h"

namespace lodera {

// new throws std::bad_alloc when memory runs out.
CriticalSection* CriticalSection_Create() {
  return new CriticalSection;
}

void CriticalSection_Enter(CriticalSection* section) {
  // A thread inside a lock may still be there while the process ends: the
  // unload must then leave the locks alone.
  platform::WatchProcessEnd();
  section->Enter();
}

void CriticalSection_Leave(CriticalSection* section) {
  section->Leave();
}

void CriticalSection_Destroy(CriticalSection* section) {
  delete section;
}

}  // namespace lodera
