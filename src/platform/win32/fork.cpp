#include "platform/fork.h"

namespace lodera::platform {

// No process of this system is ever a copy of another.
bool AtFork(LockRank, ForkHandler, ForkHandler, ForkHandler) {
  return true;
}

}  // namespace lodera::platform
