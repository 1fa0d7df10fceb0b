#include <sys/syscall.h>
#include <unistd.h>

#include "os.h"

namespace ostrane {

unsigned long CurrentThreadId() {
  return static_cast<unsigned long>(::syscall(SYS_gettid));
}

}  // namespace ostrane
