// Windows handles are not the C runtime's numbered descriptors: nothing the
// library opens can land on a host's standard ones.
#include "platform/standard_descriptors.h"

namespace lodera::platform {

void OccupyClosedStandardDescriptors() {}

}  // namespace lodera::platform
