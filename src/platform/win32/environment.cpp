#include "platform/environment.h"

#include <cstdlib>

namespace lodera::platform {

// Windows has no setuid hosts whose environment another user wrote.
const char* SecureEnvironment(const char* name) {
  return std::getenv(name);
}

}  // namespace lodera::platform
