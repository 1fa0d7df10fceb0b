// An owning wrapper for a system handle whose type knows its own invalid
// value and how to close it: a descriptor is invalid at -1, a Windows mutex
// at null, a Windows file at INVALID_HANDLE_VALUE. Handles travel as
// std::intptr_t so that no system header reaches the code above the platform.
#pragma once

#include <cstdint>
#include <utility>

namespace lodera::platform {

using NativeHandle = std::intptr_t;

// Traits: static NativeHandle Invalid(); static void Close(NativeHandle).
template <class Traits>
class UniqueHandle {
 public:
  UniqueHandle() : handle_(Traits::Invalid()) {}
  explicit UniqueHandle(NativeHandle handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return handle_ != Traits::Invalid(); }
  explicit operator bool() const { return valid(); }
  NativeHandle get() const { return handle_; }
  NativeHandle release() { return std::exchange(handle_, Traits::Invalid()); }
  void reset(NativeHandle handle = Traits::Invalid()) {
    if (valid()) Traits::Close(handle_);
    handle_ = handle;
  }

 private:
  NativeHandle handle_;
};

}  // namespace lodera::platform
