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

namespace lodera::platform {

// At most `limit` paths; an empty list when none is present or the system
// cannot list them.
std::vector<std::string> ListAdapterPaths(std::size_t limit);

}  // namespace lodera::platform
