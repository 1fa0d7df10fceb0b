/*
 * Reads an environment variable, giving null for an empty or unset one.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace lodera::platform {

const char* ReadEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace lodera::platform
