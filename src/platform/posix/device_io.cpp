// The adapter's driver on POSIX: a SOCK_SEQPACKET socket per adapter, served
// by a user-space driver (the emulator, or a driver for a real adapter). The
// wire format is written down in docs/driver-interface.md:
//
//   after connect   driver -> client  u32 status: 0 accepted, else an errno (EBUSY)
//   request         client -> driver  u32 control code, u32 output length, input bytes
//   reply           driver -> client  u32 status: 0 or an errno, then <= output length bytes
//
// All integers little-endian. One device is opened per exchange and closed
// after it; a request that times out closes the socket at once, so a late
// reply has nowhere to land.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "device/byte_order.h"
#include "device/opcodes.h"
#include "platform/device_io.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

constexpr std::size_t kStatusSize = 4;
constexpr std::size_t kRequestHead = 8;
// Buffers of this size live on the stack; larger messages (never sent by the
// library, whose packets are 1028 bytes) fall back to the heap.
constexpr std::size_t kInlineBuffer = 2048;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until `fd` is readable (or hung up) for at most `timeout_ms`, across
// interruptions. Returns 1 when ready, 0 on time-out, -1 on error (errno set).
int WaitReadable(int fd, std::uint32_t timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    long long left = deadline - NowMs();
    if (left < 0) left = 0;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Small owner of a byte buffer that stays on the stack for usual sizes.
class Buffer {
 public:
  explicit Buffer(std::size_t size) : size_(size) {
    data_ = size <= kInlineBuffer ? inline_ : new (std::nothrow) std::uint8_t[size];
  }
  ~Buffer() {
    if (data_ != inline_) delete[] data_;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t inline_[kInlineBuffer];
  std::uint8_t* data_;
  std::size_t size_;
};

IoResult Fail(IoStatus status, int code) {
  errno = code;
  IoResult r;
  r.status = status;
  r.error = static_cast<SystemCode>(code);
  return r;
}

}  // namespace

NativeHandle DeviceTraits::Invalid() {
  return -1;
}

void DeviceTraits::Close(NativeHandle handle) {
  int saved = errno;  // closing must not replace the error a caller is about to report
  ::close(static_cast<int>(handle));
  errno = saved;
}

Result<Device> Device::Open(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return Result<Device>::Failure(ENOENT);
  }
  if (std::strlen(path) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return Result<Device>::Failure(ENAMETOOLONG);
  }
  std::strcpy(address.sun_path, path);

  int fd = sys::Socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result<Device>::Failure(static_cast<SystemCode>(errno));
  Device device;
  device.handle_.reset(fd);

  if (sys::Connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return Result<Device>::Failure(static_cast<SystemCode>(errno));

  // The driver answers every connection at once: accepted, or busy because it
  // serves another client. Without that answer an open could not fail with
  // EBUSY, and a second client would sit unseen in the listen queue.
  int ready = WaitReadable(fd, tovik::kTimeoutMs);
  if (ready == 0) errno = ETIMEDOUT;
  if (ready <= 0) return Result<Device>::Failure(static_cast<SystemCode>(errno));
  std::uint8_t answer[kStatusSize];
  ssize_t n;
  do {
    n = ::recv(fd, answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Result<Device>::Failure(static_cast<SystemCode>(errno));
  if (n == 0)
    errno = ECONNRESET;  // the driver went away before answering
  else if (static_cast<std::size_t>(n) != kStatusSize)
    errno = EPROTO;
  else if (std::uint32_t status = bytes::GetLe32(answer); status != 0)
    errno = static_cast<int>(status);
  else
    return device;
  return Result<Device>::Failure(static_cast<SystemCode>(errno));
}

IoResult Device::Control(std::uint32_t code, const void* input, std::uint32_t input_size,
                         void* output, std::uint32_t output_size, std::uint32_t timeout_ms) {
  if (!valid()) return Fail(IoStatus::Failed, EBADF);
  int fd = static_cast<int>(handle_.get());

  Buffer request(kRequestHead + input_size);
  if (request.data() == nullptr) return Fail(IoStatus::Failed, ENOMEM);
  bytes::PutLe32(request.data(), code);
  bytes::PutLe32(request.data() + 4, output_size);
  if (input_size > 0) std::memcpy(request.data() + kRequestHead, input, input_size);
  ssize_t sent;
  do {
    sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(IoStatus::Failed, errno);

  int ready = WaitReadable(fd, timeout_ms);
  if (ready <= 0) {
    int error = ready == 0 ? ETIMEDOUT : errno;
    // The request may still be answered; closing the socket now discards that
    // answer in the kernel, so it can never reach the caller's buffer.
    handle_.reset();
    return Fail(ready == 0 ? IoStatus::TimedOut : IoStatus::Failed, error);
  }

  // The reply goes into a private buffer first: a driver that sends more than
  // was asked cannot write past the caller's output buffer.
  Buffer reply(kStatusSize + static_cast<std::size_t>(output_size));
  if (reply.data() == nullptr) return Fail(IoStatus::Failed, ENOMEM);
  ssize_t n;
  do {
    n = ::recv(fd, reply.data(), reply.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(IoStatus::Failed, errno);
  if (n == 0) return Fail(IoStatus::Failed, ECONNRESET);  // the adapter left mid-exchange
  if (static_cast<std::size_t>(n) < kStatusSize) return Fail(IoStatus::Failed, EPROTO);
  std::uint32_t status = bytes::GetLe32(reply.data());
  if (status != 0) return Fail(IoStatus::Failed, static_cast<int>(status));

  std::size_t data = static_cast<std::size_t>(n) - kStatusSize;
  if (data > output_size) data = output_size;
  if (data > 0) std::memcpy(output, reply.data() + kStatusSize, data);
  IoResult result;
  result.status = IoStatus::Completed;
  result.bytes_returned = static_cast<std::uint32_t>(data);
  return result;
}

}  // namespace lodera::platform
