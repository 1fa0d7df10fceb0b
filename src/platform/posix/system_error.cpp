#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

#include "platform/posix/device_socket.h"
#include "platform/posix/lock_wait.h"
#include "platform/posix/state_directory.h"

namespace lodera::platform {
namespace {

// strerror_r comes in two shapes; the overloads accept whichever the C
// library declares. The GNU one may return a static text instead of filling
// the buffer.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) {
  return result;
}

}  // namespace

bool SystemCodesAreErrno() {
  return true;
}

SystemCode LastSystemError() {
  return static_cast<SystemCode>(errno);
}

void SetLastSystemError(SystemCode code) {
  errno = static_cast<int>(code);
}

std::size_t SystemErrorMessage(SystemCode code, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  const int value = static_cast<int>(code);
  const int saved = errno;
  char scratch[256];
  const char* text = nullptr;
  if (value == kStateRefused) {
    // Not the system's: which state directory was refused, whose, and why.
    text = StateRefusalText();
  } else if (value == kLockHeld) {
    // Nor this: which lock, who holds it, and what to do.
    text = LockHeldText();
  } else if (value == kDeviceSocketRefused) {
    // Not the system's either: which device socket, whose it is, and why.
    text = DeviceSocketRefusalText();
  } else {
    // Like the Windows message table, a code the system does not know has no
    // text (glibc would make up "Unknown error N").
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (value != 0 && ::strerrorname_np(value) == nullptr) return 0;
#endif
    text = ErrorText(::strerror_r(value, scratch, sizeof scratch), scratch);
  }
  errno = saved;
  if (text == nullptr) return 0;
  std::size_t length = 0;
  for (; text[length] != '\0' && length + 1 < size; ++length) buffer[length] = text[length];
  // A system text ends with one line break.
  if (length + 1 < size) buffer[length++] = '\n';
  buffer[length] = '\0';
  return length;
}

}  // namespace lodera::platform
