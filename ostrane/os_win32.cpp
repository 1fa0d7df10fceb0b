#include <windows.h>

#include "os.h"

namespace ostrane {

unsigned long CurrentThreadId() {
  return static_cast<unsigned long>(::GetCurrentThreadId());
}

}  // namespace ostrane
