// Work that must run around a fork of the process, so that a process-local
// lock another thread held at that moment cannot stay held for ever in the
// child, where that thread does not exist.
//
// POSIX: `prepare` runs in the forking thread just before the fork, `parent`
// and `child` in the forking thread of each process just after it. A handler
// registered with AtFork may only take locks that are never held while
// waiting for anything else. Windows has no fork: nothing is registered and
// nothing runs.
//
// Order: by the rank of the lock each registration is for (lock_table.h):
// the prepare steps from the lowest rank up, the parent and child steps from
// the highest down; registrations of one rank in pthread_atfork's order. So
// a lock that is held while those of a higher rank are taken (a lock held
// across an exchange, say) is held through the fork too: the fork waits for
// it before it closes the gates of higher rank, whose holders never wait for
// it.
#pragma once

#include "platform/lock_table.h"

namespace lodera::platform {

using ForkHandler = void (*)();

// Registers the handlers for every later fork of the process; registration
// cannot be undone (on POSIX it ends with the module, when it is unloaded).
// False when the system refused. Any handler may be null.
bool AtFork(LockRank rank, ForkHandler prepare, ForkHandler parent, ForkHandler child);

// Holds a module's lock of `Rank` through every fork, so that a child
// never inherits it held by a thread it does not have: the prepare step
// enters the lock that `Current()` gives at that moment (none while it is
// null), the parent's step leaves it and the child's makes it a new, free
// lock (CriticalSection::Reinitialize). Registers once per `Current`, the
// first time it is called; later calls only report how that went.
template <auto Current, LockRank Rank>
bool HoldThroughForks() {
  using Lock = decltype(Current());
  static constinit Lock held = nullptr;  // the lock the prepare step entered
  static constinit bool registered = false;
  if (!registered) {
    registered = AtFork(
        Rank,
        [] {
          held = Current();
          if (held != nullptr) held->Enter();
        },
        [] {
          if (held != nullptr) held->Leave();
        },
        [] {
          if (held != nullptr) held->Reinitialize();
        });
  }
  return registered;
}

}  // namespace lodera::platform
