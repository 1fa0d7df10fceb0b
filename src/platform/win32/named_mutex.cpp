// Named mutexes are CreateMutexW objects in the log-on's local namespace.
// A holder that ends without releasing leaves the mutex abandoned, and the
// next waiter obtains it with WAIT_ABANDONED.
#include "platform/named_mutex.h"

#include "platform/system_error.h"
#include "platform/win32/windows_api.h"

namespace lodera::platform {

using win32::FromHandle;
using win32::ToHandle;

NativeHandle SystemMutexTraits::Invalid() {
  return 0;
}

void SystemMutexTraits::Close(NativeHandle handle) {
  CloseHandle(ToHandle(handle));
}

Result<SystemMutex> SystemMutex::CreateOrOpen(std::string_view kernel_name, const char*) {
  const std::wstring name = win32::WidenBytes(kernel_name);
  HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
  if (handle == nullptr) return Result<SystemMutex>::Failure(LastSystemError());
  SystemMutex mutex;
  mutex.handle_.reset(FromHandle(handle));
  return mutex;
}

WaitResult SystemMutex::Wait(std::uint32_t timeout_ms) {
  if (!handle_.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WaitResult::Failed;
  }
  switch (WaitForSingleObject(ToHandle(handle_.get()), timeout_ms)) {
    case WAIT_OBJECT_0:
      return WaitResult::Obtained;
    case WAIT_ABANDONED:
      return WaitResult::Abandoned;
    case WAIT_TIMEOUT:
      SetLastError(WAIT_TIMEOUT);
      return WaitResult::TimedOut;
    default:
      return WaitResult::Failed;
  }
}

bool SystemMutex::Release() {
  return handle_.valid() && ReleaseMutex(ToHandle(handle_.get())) != FALSE;
}

}  // namespace lodera::platform
