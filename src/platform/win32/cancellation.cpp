// Windows threads are not cancelled at cancellation points: nothing to hold off.
#include "platform/cancellation.h"

namespace lodera::platform {

CancellationHeldOff::CancellationHeldOff() = default;
CancellationHeldOff::~CancellationHeldOff() = default;

}  // namespace lodera::platform
