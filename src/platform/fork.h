// Work that must run around a fork of the process, so that a process-local
// lock another thread held at that moment cannot stay held for ever in the
// child, where that thread does not exist.
//
// POSIX: pthread_atfork. `prepare` runs in the forking thread just before the
// fork, `parent` and `child` in the forking thread of each process just after
// it. A handler may only take locks that are never held while waiting for
// anything else. Windows has no fork: nothing is registered and nothing runs.
#pragma once

namespace lodera::platform {

using ForkHandler = void (*)();

// Registers the handlers for every later fork of the process; registration
// cannot be undone (on POSIX it ends with the module, when it is unloaded).
// False when the system refused. Any handler may be null.
bool AtFork(ForkHandler prepare, ForkHandler parent, ForkHandler child);

}  // namespace lodera::platform
