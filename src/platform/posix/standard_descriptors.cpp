#include "platform/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lodera::platform {

void OccupyClosedStandardDescriptors() {
  const int saved = errno;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, so `fd` itself unless another thread of
    // the host took it meanwhile; then it is the host's, and ours goes.
    // Not close-on-exec: the host's children are started with it, as with
    // any standard descriptor.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened > 2) ::close(opened);
  }
  errno = saved;
}

}  // namespace lodera::platform
