// Where the locks and shared caches of an adapter live on POSIX: the
// directory in which the library keeps an adapter's lock file and its cache
// blocks as files, so that every process that drives the adapter meets every
// other one there.
//
// The device's state directory comes first: "<device socket>.state", which
// the driver makes beside the socket before the socket appears, owned and
// moded like the socket (docs/driver-interface.md). Every process that may
// open the adapter may then use it, whatever its uid, home, environment or
// private /tmp, and no other process can. It is trusted only when it is a
// directory (not a link) with the socket's owner and group and lets no class
// of users write that may not write the socket; the files made in it get
// read and write for the classes that may write in it.
//
// Only when the driver offers none is the account's own place used:
// "$LODERA_RUNTIME_DIR/lodera" when that override is set (an absolute path,
// of this user's own and writable by nobody else, checked on every use), else
// "/dev/shm/lodera-<euid>": local, always present, keyed by the effective uid
// alone (no home, no account entry needed), and the same for every process
// of the uid whatever its /tmp. Mode 0700, the user's own; a name another
// user took first is passed over for "lodera-<euid>.1" and so on, the same
// choice for every process of the uid.
//
// Either is opened without following a link and checked on the descriptor
// that is then used. A refusal fails with kStateRefused, whose system text
// (system_error.h) names the directory, the owner found and what would fix
// it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/posix/descriptor.h"
#include "platform/result.h"

namespace lodera::platform {

// The error of a refused state directory; never an errno, and never taken
// from a driver's status (device_io.cpp turns statuses outside errno's range
// into EPROTO).
inline constexpr int kStateRefused = 0x10000001;

// Why the calling thread's latest state directory was refused; empty before
// any.
const char* StateRefusalText();

struct StateDirectory {
  posix::Descriptor dir;    // the directory, checked; close-on-exec, above 2
  std::string path;         // for texts
  mode_t file_mode = 0600;  // the mode of the files made in it
  bool of_device = false;   // the driver's, not the account's
};

// The state directory of the adapter at `device_path`, or the account's
// place when the driver offers none (or `device_path` is null or empty).
Result<StateDirectory> OpenStateDirectory(const char* device_path);

// Opens the file `name` in the state directory `dir_fd` for reading and
// writing, creating it with `file_mode` (the directory's) when it is missing
// (the umask does not apply). A file of the user's own whose mode lacks
// those bits is given them. -1 with errno set on failure.
int OpenStateFile(int dir_fd, const char* name, mode_t file_mode);

// "<device_path>.state".
std::string DeviceStateDirectoryPath(std::string_view device_path);

// The account's place as OpenStateDirectory would choose it now, before
// its checks (without the ".N" of a name taken by another user).
std::string AccountStateDirectoryPath();

// The file name of a kernel object inside a state directory: the name's
// bytes as they are, but '/' as "%2F", '%' as "%25", a NUL as "%00" and a
// leading '.' as "%2E", so that no name can leave the directory, meet "."
// and ".." or be cut short. Names too long for a file name keep a readable
// head and end in "%h" and a hash of the whole name. Empty for an empty name
// (refused by the callers).
std::string StateFileName(std::string_view kernel_name);

}  // namespace lodera::platform
