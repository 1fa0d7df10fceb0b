// The process's environment, as the library may trust it.
#pragma once

namespace lodera::platform {

// The value of the environment variable `name`, or null when it is unset.
// POSIX: secure_getenv, so that a setuid or setgid host (or one with file
// capabilities) does not obey the invoking user's environment: null there.
// Windows has no such hosts: getenv.
const char* SecureEnvironment(const char* name);

}  // namespace lodera::platform
