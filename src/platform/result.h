// Results of platform calls: a value, or the system error code that the
// backend saw when the call failed (errno on POSIX, GetLastError on Windows).
// A failing call also leaves that code as the calling thread's last system
// error (system_error.h), so that a caller can fetch its text right away.
#pragma once

#include <cstdint>
#include <utility>

namespace lodera::platform {

using SystemCode = std::uint32_t;

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)), error_(0), ok_(true) {}  // NOLINT: implicit
  static Result Failure(SystemCode error) { return Result(error); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  SystemCode error() const { return error_; }
  T& value() & { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }

 private:
  explicit Result(SystemCode error) : value_(), error_(error), ok_(false) {}
  T value_;
  SystemCode error_;
  bool ok_;
};

}  // namespace lodera::platform
