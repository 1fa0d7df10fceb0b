// The host's standard descriptors at load.
//
// A host started with 0, 1 or 2 closed (by cron, a supervisor, a daemon's
// start) would have the next file the library opens land there, and a write
// of the host's to its standard error (a logging thread, say) land in the
// library's file: a shared cache, a lock file, a device socket. Moving the
// descriptor off 0-2 after the open leaves a window in which such a write
// gets in. So when the library loads, before it opens anything, each of 0-2
// that is closed is occupied with the null device, opened for reading only,
// as SQLite does for its own files: the host's writes there still fail as on
// a closed descriptor, and the host keeps it as its own.
//
// POSIX only; Windows handles are not numbered so.
#pragma once

namespace lodera::platform {

void OccupyClosedStandardDescriptors();

}  // namespace lodera::platform
