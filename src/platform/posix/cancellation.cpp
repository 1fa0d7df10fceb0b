#include "platform/cancellation.h"

#include <pthread.h>

namespace lodera::platform {

CancellationHeldOff::CancellationHeldOff() {
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_);
}

CancellationHeldOff::~CancellationHeldOff() {
  // Not a cancellation point: a request made during the call waits for the
  // host's next one.
  int ignored = 0;
  ::pthread_setcancelstate(previous_, &ignored);
}

}  // namespace lodera::platform
