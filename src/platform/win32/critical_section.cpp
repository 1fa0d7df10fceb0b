// A CRITICAL_SECTION kept in the object's own storage.
#include "platform/critical_section.h"

#include <new>

#include "platform/win32/windows_api.h"

namespace lodera::platform {
namespace {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "CRITICAL_SECTION fits the storage");
static_assert(alignof(CRITICAL_SECTION) <= 16, "CRITICAL_SECTION fits the alignment");

CRITICAL_SECTION* Section(unsigned char* storage) {
  return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

CriticalSection::CriticalSection() {
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

// Never called: Windows has no fork. A fresh section is what it would mean.
void CriticalSection::Reinitialize() {
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

CriticalSection::~CriticalSection() {
  DeleteCriticalSection(Section(storage_));
}

void CriticalSection::Enter() {
  EnterCriticalSection(Section(storage_));
}

void CriticalSection::Leave() {
  LeaveCriticalSection(Section(storage_));
}

}  // namespace lodera::platform
