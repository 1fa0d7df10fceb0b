#include "shared/named_mutex.h"

namespace lodera {

// new throws std::bad_alloc when memory runs out.
CriticalSection* CriticalSection_Create() {
  return new CriticalSection;
}

void CriticalSection_Enter(CriticalSection* section) {
  section->Enter();
}

void CriticalSection_Leave(CriticalSection* section) {
  section->Leave();
}

void CriticalSection_Destroy(CriticalSection* section) {
  delete section;
}

}  // namespace lodera
