// Tovik_Command: one exchange with an adapter's driver, serialised across
// threads and processes by the adapter's NamedMutex.

#include "device/transport.h"

#include <cstdint>

#include "api/debug_text.h"
#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/capture.h"
#include "ostrane.h"
#include "platform/device_io.h"
#include "platform/system_error.h"
#include "shared/named_mutex.h"

namespace lodera {
namespace {

constexpr const char* kProfileName = "Tovik_Command";
// The wait for the adapter's mutex, a span of its own, so that a timeline
// shows who waited for the adapter and how long.
constexpr const char* kMutexProfileName = "Tovik_Command mutex";
constexpr int kSystemTextSize = 1024;

// The failure of one exchange: its code, its words, and the system error
// that the failing call left (restored before its text is fetched, so that
// the trace call in between cannot replace it).
struct Failure {
  int code = 0;
  const char* words = nullptr;
  platform::SystemCode system_error = 0;
};

void RecordFailure(const Failure& failure) {
  platform::SetLastSystemError(failure.system_error);
  char system_text[kSystemTextSize];
  SystemErrorText(system_text, kSystemTextSize);
  RaiseError(failure.code, 0, "%s: %s", system_text, failure.words);
}

// The driver never writes outside the CommandPacket buffers, whatever a
// caller left in the length fields.
std::uint32_t InputSize(const CommandPacket& packet) {
  const std::uint32_t size = static_cast<std::uint32_t>(packet.SendLength()) + tovik::kHeaderSize;
  return size < tovik::kPacketSize ? size : static_cast<std::uint32_t>(tovik::kPacketSize);
}

std::uint32_t OutputSize(const CommandPacket& packet) {
  constexpr std::uint32_t kRoom = tovik::kPacketSize - tovik::kReplyOffset;
  const std::uint32_t size = packet.ReplyLength();
  return size < kRoom ? size : kRoom;
}

bool LockTraced(NamedMutex& mutex, bool traced) {
  CMessageHandler* profile = nullptr;
  if (traced) {
    profile = TraceHandler(kMutexProfileName);
    profile->DebugOutputProfile(5);
  }
  const bool locked = mutex.Lock(kInfinite);
  if (profile != nullptr) {
    // The trace call must not replace the system error of a failed Lock.
    const platform::SystemCode error = platform::LastSystemError();
    profile->DebugOutputProfile(0);
    platform::SetLastSystemError(error);
  }
  return locked;
}

}  // namespace

bool Tovik_Command(CommandPacket& packet, const char* device_path, CommandPacket& reply,
                   std::uint32_t* received, std::int32_t port) {
  packet.bytes[4] = 0;
  if (received != nullptr) *received = 0;

  // The adapter's mutex serialises every exchange with this adapter, from
  // every thread and process of the log-on, from before the open until after
  // the close. Each call builds its own object, so its recursion count never
  // passes between threads. It may be taken while the registry lock is held
  // (discovery); no lock of the library is taken while it is held.
  // The trace switch is read once per exchange, so that every span this
  // exchange starts is also ended, whatever a host does to the switch
  // meanwhile.
  const bool traced = CTheMsgHnd::mDebugActivated;
  NamedMutex mutex(device_path, device_path);
  if (!LockTraced(mutex, traced)) {
    // Sending without the mutex could interleave with another process's
    // exchange, so nothing goes to the driver. Reported as a driver I/O
    // failure (516) with the system text first, like the other failures:
    // "<system text>: Unable to obtain the adapter's mutex".
    RecordFailure(
        {kErrDriverIo, "Unable to obtain the adapter's mutex", platform::LastSystemError()});
    return false;
  }

  CMessageHandler* profile = nullptr;
  if (traced) {
    profile = TraceHandler(kProfileName);
    profile->DebugOutputProfile(5);
  }

  Failure failure;
  {
    // The device is opened and closed inside the exchange, so it is closed
    // before the mutex is given up and the next holder never finds the
    // adapter busy. Open, request and reply together take at most the
    // exchange's time-out. With LODERA_CAPTURE set the exchange is also
    // recorded (device/capture.h); off, that costs one relaxed load.
    const platform::IoResult io = capture::Captured(
        {packet.bytes, InputSize(packet), reply.bytes + tovik::kReplyOffset, OutputSize(packet),
         device_path, port},
        [&] {
          return platform::Exchange(device_path, tovik::kControlCode, packet.bytes,
                                    InputSize(packet), reply.bytes + tovik::kReplyOffset,
                                    OutputSize(packet), tovik::kTimeoutMs);
        });
    switch (io.status) {
      case platform::IoStatus::Completed: {
        // What did not come reads as zeros: a cut answer code then fails
        // its test instead of passing as the request's own opcode.
        const std::uint32_t asked = OutputSize(packet);
        const std::uint32_t got = io.bytes_returned < asked ? io.bytes_returned : asked;
        for (std::uint32_t i = got; i < asked; ++i) reply.bytes[tovik::kReplyOffset + i] = 0;
        if (received != nullptr) *received = got;
        break;
      }
      case platform::IoStatus::OpenFailed:
        failure = {kErrOpenDriver, "Unable to open USB driver", io.error};
        break;
      case platform::IoStatus::EventFailed:
        failure = {kErrDriverIo, "Failed to create event for driver IO", io.error};
        break;
      case platform::IoStatus::Failed:
        failure = {kErrDriverIo, "Driver IO failed", io.error};
        break;
      case platform::IoStatus::TimedOut:
        failure = {kErrDriverIo, "Driver IO timed out", io.error};
        break;
    }

    if (profile != nullptr) profile->DebugOutputProfile(0);

    if (failure.code != 0) RecordFailure(failure);
  }

  mutex.Unlock();
  return failure.code == 0;
}

}  // namespace lodera
