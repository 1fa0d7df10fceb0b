// The shared library's entry points: the dynamic loader runs these when
// liblodera.so is loaded and unloaded (also by dlopen/dlclose).
//
// An unload at the end of the process frees nothing: a host that returns
// from main without joining its workers ends the process while they run, and
// they may be inside a call or enter one after the unload; the system frees
// the process's memory itself (Windows tells its DLLs the same way).
#include "api/library.h"
#include "platform/process.h"

namespace {

__attribute__((constructor)) void LoderaModuleLoad() {
  lodera::LibraryLoad();
}

__attribute__((destructor)) void LoderaModuleUnload() {
  if (!lodera::platform::ProcessEnding()) lodera::LibraryUnload();
}

}  // namespace
