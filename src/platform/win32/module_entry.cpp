// The DLL's entry point: the library's load and unload, in the library's own
// order, when the module is attached to and detached from a process. Nothing
// is done when threads start or end.
#include "api/library.h"
#include "platform/win32/windows_api.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  (void)module;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      lodera::LibraryLoad();
      break;
    case DLL_PROCESS_DETACH:
      // A null `reserved` is a FreeLibrary: clean up. Otherwise the process is
      // ending, its other threads are already gone, and a lock one of them
      // held (the ThreadSlot facility's, a critical section) would stay held
      // for ever; the system frees the process's objects itself.
      if (reserved == nullptr) lodera::LibraryUnload();
      break;
    default:
      break;
  }
  return TRUE;
}
