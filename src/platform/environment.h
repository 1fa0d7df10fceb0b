// The process's environment as the library reads it.
#pragma once

namespace lodera::platform {

// The value of the environment variable `name`, or null when it is unset or
// empty. POSIX ignores the environment of a process that runs set-user-id or
// set-group-id (secure_getenv), so that the invoking user cannot steer such
// a host's files.
const char* ReadEnvironment(const char* name);

}  // namespace lodera::platform
