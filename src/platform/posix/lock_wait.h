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

}  // namespace lodera::platform
