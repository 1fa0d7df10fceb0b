// Facts about the calling process.
#pragma once

#include <cstdint>

namespace lodera::platform {

// The id the system gives this process (getpid, GetCurrentProcessId).
std::uint32_t CurrentProcessId();

// The id the system gives the calling thread (gettid, GetCurrentThreadId),
// as debuggers and process tools show it.
std::uint32_t CurrentThreadId();

// Whether the module's unload is the end of the process rather than an
// unload of the module alone. At the end of a POSIX process the other
// threads still run and may be inside the library's calls, so the unload
// must free nothing they use; a dlclose frees everything.
//
// POSIX: exit() runs its handlers before the modules' destructors, but only
// those registered after the program's start (a module loaded with the
// program is initialised before the loader's own handler is registered). So
// the handler that tells is registered by the first use of the library's
// shared state, WatchProcessEnd(), which every such use calls: with no use
// there is nothing a thread could touch. Windows tells its DLLs itself:
// WatchProcessEnd does nothing and ProcessEnding is false.
void WatchProcessEnd();
bool ProcessEnding();

}  // namespace lodera::platform
