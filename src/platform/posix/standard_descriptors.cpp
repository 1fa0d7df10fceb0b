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
    // Read-only: a write of the host's to its closed standard output or
    // error still fails (EBADF) as it did, instead of vanishing into the
    // null device, so a program can still tell that its output is lost.
    // Not close-on-exec: the host's children are started with it, as with
    // any standard descriptor.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened > 2) ::close(opened);
  }
  errno = saved;
}

}  // namespace lodera::platform
