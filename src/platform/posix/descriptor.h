// A descriptor of the POSIX backend that closes itself: the UniqueHandle of
// platform/handle.h for descriptors, invalid at -1. Closing keeps errno, so
// that a failure path can close what it opened and still report the error
// that made it fail.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "platform/handle.h"

namespace lodera::platform::posix {

struct DescriptorTraits {
  static NativeHandle Invalid() { return -1; }
  static void Close(NativeHandle fd) {
    const int saved = errno;
    ::close(static_cast<int>(fd));
    errno = saved;
  }
};

class Descriptor : public UniqueHandle<DescriptorTraits> {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : UniqueHandle<DescriptorTraits>(fd) {}
  int fd() const { return static_cast<int>(get()); }
};

}  // namespace lodera::platform::posix
