// The adapters that are present: the device paths of every device offering
// the Tovik interface class {7AC3548C-4E55-49BE-8DB1-F473F4246A58}, in the
// order the system lists them.
//
// POSIX: the sockets in $TOVIK_DEVICE_DIR (else /run/tovik), in byte order
// of their names; the path is the socket's full path. Windows: the SetupAPI
// device-interface enumeration (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/result.h"

namespace lodera::platform {

// At most `limit` paths; an empty list when none is present (on POSIX also
// when the directory does not exist). When the system cannot list them (no
// descriptor left, no access) the list is empty too, and `failure`, when
// given, receives the system's code, so that a caller can tell that from a
// machine without adapters; it is 0 otherwise.
std::vector<std::string> ListAdapterPaths(std::size_t limit, SystemCode* failure = nullptr);

}  // namespace lodera::platform
