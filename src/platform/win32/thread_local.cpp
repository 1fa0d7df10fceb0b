// Thread-local indexes are TLS slots of the system, so that two modules of
// one process that share an index number reach the same per-thread values;
// global blocks come from GlobalAlloc, outside either module's C++ heap.
#include "platform/thread_local.h"

#include "platform/win32/windows_api.h"

namespace lodera::platform {

static_assert(TLS_OUT_OF_INDEXES == kInvalidTlsIndex, "the invalid index is the system's");

// Nothing runs at a thread's end here (docs/hosts.md says what remains).
TlsIndex TlsAllocate(void (*)(void*)) {
  return static_cast<TlsIndex>(TlsAlloc());
}

void TlsRelease(TlsIndex index) {
  if (index != kInvalidTlsIndex) TlsFree(index);
}

void* TlsGet(TlsIndex index) {
  if (index == kInvalidTlsIndex) return nullptr;
  // TlsGetValue clears the last error on success; keep the caller's.
  const DWORD saved = GetLastError();
  void* value = TlsGetValue(index);
  SetLastError(saved);
  return value;
}

bool TlsSet(TlsIndex index, void* value) {
  return index != kInvalidTlsIndex && TlsSetValue(index, value) != FALSE;
}

void* GlobalAllocate(std::size_t bytes) {
  return reinterpret_cast<void*>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes));
}

void GlobalRelease(void* block) {
  if (block != nullptr) GlobalFree(reinterpret_cast<HGLOBAL>(block));
}

}  // namespace lodera::platform
