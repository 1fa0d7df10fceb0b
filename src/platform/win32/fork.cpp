#include "platform/fork.h"

namespace lodera::platform {

// No process of this system is ever a copy of another.
bool AtFork(ForkHandler, ForkHandler, ForkHandler) {
  return true;
}

bool AtForkOuter(ForkHandler, ForkHandler, ForkHandler) {
  return true;
}

}  // namespace lodera::platform
