// The shared library's entry points: the dynamic loader runs these when
// liblodera.so is loaded and unloaded (also by dlopen/dlclose).
#include "api/library.h"

namespace {

__attribute__((constructor)) void LoderaModuleLoad() {
  lodera::LibraryLoad();
}

__attribute__((destructor)) void LoderaModuleUnload() {
  lodera::LibraryUnload();
}

}  // namespace
