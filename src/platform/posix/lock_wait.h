// The error of a wait for a lock that ended because its holder did not let
// it go: stopped (Ctrl-Z, a debugger), or holding it far longer than any
// exchange lasts. The library holds an adapter's lock for one exchange, at
// most about one time-out, so a wait goes on while the lock changes hands,
// however many processes queue, and ends only then.
#pragma once

namespace lodera::platform {

// Never an errno, and never taken from a driver's status.
inline constexpr int kLockHeld = 0x10000003;

// Why the calling thread's latest wait ended so: the lock file, the holder's
// process id where the system tells it, and what to do; empty before any.
const char* LockHeldText();

// Removes the lock files in the account's place (state_directory.h) that
// nobody holds and this process does not use, so that lock files named
// after devices that are long gone do not pile up there. Safe while others
// use them: a lock file is removed only while the remover holds its lock,
// and whoever locks a file that has lost its name opens the name anew.
// Leaves the place alone when it does not exist.
void ForgetUnusedLockFiles();

}  // namespace lodera::platform
