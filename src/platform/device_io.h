// The adapter's driver: one device opened per exchange, one control request
// per exchange, with completion awaited for a bounded time.
//
// POSIX: the driver is a SOCK_SEQPACKET socket per adapter (see
// docs/driver-interface.md); open connects without waiting (a driver whose
// listen queue is full refuses at once, EAGAIN) and reads the adapter's
// accept or busy answer (EBUSY when it serves another client). Windows:
// CreateFileA with overlapped I/O, DeviceIoControl, an event and
// GetOverlappedResult.
//
// Whatever the outcome, nothing is written into the caller's output buffer
// after Control() has returned: a request that timed out is cancelled and
// awaited (Windows) or its reply dropped (POSIX) before the call returns.
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/result.h"

namespace lodera::platform {

struct DeviceTraits {
  static NativeHandle Invalid();
  static void Close(NativeHandle handle);
};

enum class IoStatus {
  Completed,    // the driver completed the request
  OpenFailed,   // the driver did not accept the exchange (Exchange only; see there)
  EventFailed,  // no completion event could be made
  Failed,       // refused at once, or completed with a failure
  TimedOut,     // no completion within the time-out
};

struct IoResult {
  IoStatus status = IoStatus::Failed;
  std::uint32_t bytes_returned = 0;  // reply bytes the driver wrote
  SystemCode error = 0;              // the system's code when not Completed
};

class Device {
 public:
  Device() = default;

  // Opens `path` for exclusive use.
  static Result<Device> Open(const char* path);

  bool valid() const { return handle_.valid(); }

  // Sends `input` with control code `code` and waits at most `timeout_ms` for
  // at most `output_size` reply bytes in `output`. Leaves the system error
  // set when the status is not Completed.
  IoResult Control(std::uint32_t code, const void* input, std::uint32_t input_size, void* output,
                   std::uint32_t output_size, std::uint32_t timeout_ms);

 private:
  UniqueHandle<DeviceTraits> handle_;
};

// One whole exchange: opens `path` for exclusive use, sends `input` with
// control code `code`, takes at most `output_size` reply bytes into `output`
// and closes the device again. The open, the request and the reply together
// take at most `timeout_ms`. OpenFailed when the driver did not accept the
// exchange; otherwise as Control(). Leaves the system error set when the
// status is not Completed.
//
// OpenFailed does not mean that nothing reached the adapter. POSIX sends
// the request without waiting for the open answer, so that the exchange
// costs one round trip: only a failed connect (no socket, a full queue, a
// socket refused as untrusted) and a refusal answer (EBUSY: the driver drops
// the request unseen) are sure to have sent nothing the adapter ran. When
// the open answer is missing, cut or late (ECONNRESET, EPROTO, ETIMEDOUT),
// the driver may have read the request and run it. Callers therefore treat
// an OpenFailed like any failed exchange: the adapter's state is unknown.
IoResult Exchange(const char* path, std::uint32_t code, const void* input, std::uint32_t input_size,
                  void* output, std::uint32_t output_size, std::uint32_t timeout_ms);

}  // namespace lodera::platform
