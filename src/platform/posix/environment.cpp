#include "platform/environment.h"

#include <stdlib.h>

namespace lodera::platform {

const char* ReadEnvironment(const char* name) {
  const char* value = ::secure_getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace lodera::platform
