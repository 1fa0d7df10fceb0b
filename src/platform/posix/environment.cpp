#include "platform/environment.h"

#include <stdlib.h>

namespace lodera::platform {

const char* SecureEnvironment(const char* name) {
  return ::secure_getenv(name);
}

}  // namespace lodera::platform
