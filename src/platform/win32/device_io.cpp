// The adapter's driver as Windows sees it: a device interface opened without
// sharing for overlapped I/O, one DeviceIoControl per exchange completed
// through a manual-reset event.
#include "platform/device_io.h"

#include "platform/system_error.h"
#include "platform/win32/windows_api.h"

namespace lodera::platform {

using win32::FromHandle;
using win32::ToHandle;

NativeHandle DeviceTraits::Invalid() {
  return FromHandle(INVALID_HANDLE_VALUE);
}

void DeviceTraits::Close(NativeHandle handle) {
  CloseHandle(ToHandle(handle));
}

namespace {

struct EventHandle {
  HANDLE handle;
  ~EventHandle() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

IoResult Outcome(IoStatus status, DWORD error, DWORD bytes = 0) {
  SetLastError(error);
  return IoResult{status, static_cast<std::uint32_t>(bytes), static_cast<SystemCode>(error)};
}

}  // namespace

Result<Device> Device::Open(const char* path) {
  HANDLE handle =
      CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Result<Device>::Failure(LastSystemError());
  Device device;
  device.handle_.reset(FromHandle(handle));
  return device;
}

IoResult Device::Control(std::uint32_t code, const void* input, std::uint32_t input_size,
                         void* output, std::uint32_t output_size, std::uint32_t timeout_ms) {
  if (!handle_.valid()) return Outcome(IoStatus::Failed, ERROR_INVALID_HANDLE);
  HANDLE device = ToHandle(handle_.get());

  EventHandle event{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  if (event.handle == nullptr) return Outcome(IoStatus::EventFailed, GetLastError());

  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.handle;
  DWORD bytes = 0;
  // The driver never writes into its input; the API only lacks the const.
  if (!DeviceIoControl(device, code, const_cast<void*>(input), input_size, output, output_size,
                       &bytes, &overlapped)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return Outcome(IoStatus::Failed, error);
  }

  if (WaitForSingleObject(event.handle, timeout_ms) != WAIT_OBJECT_0) {
    // The caller's error text is the one that stood when the wait gave up.
    const DWORD error = GetLastError();
    // The request may still be running in the driver: cancel it and wait
    // until the system has finished with the overlapped record and the
    // output buffer, which both belong to the caller once we return.
    CancelIoEx(device, &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(device, &overlapped, &ignored, TRUE);
    return Outcome(IoStatus::TimedOut, error);
  }

  if (!GetOverlappedResult(device, &overlapped, &bytes, FALSE))
    return Outcome(IoStatus::Failed, GetLastError());
  SetLastError(ERROR_SUCCESS);
  return IoResult{IoStatus::Completed, static_cast<std::uint32_t>(bytes), 0};
}

// The open does not wait on Windows, so the exchange's time-out is the
// control request's.
IoResult Exchange(const char* path, std::uint32_t code, const void* input, std::uint32_t input_size,
                  void* output, std::uint32_t output_size, std::uint32_t timeout_ms) {
  Result<Device> device = Device::Open(path);
  if (!device) return Outcome(IoStatus::OpenFailed, device.error());
  return device->Control(code, input, input_size, output, output_size, timeout_ms);
}

}  // namespace lodera::platform
