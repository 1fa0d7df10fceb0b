#include "platform/fork.h"

#include <pthread.h>

namespace lodera::platform {

bool AtFork(ForkHandler prepare, ForkHandler parent, ForkHandler child) {
  return ::pthread_atfork(prepare, parent, child) == 0;
}

}  // namespace lodera::platform
