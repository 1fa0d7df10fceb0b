// The adapter's driver on POSIX: a SOCK_SEQPACKET socket per adapter, served
// by a user-space driver (the emulator, or a driver for a real adapter). The
// wire format is written down in docs/driver-interface.md:
//
//   after connect   driver -> client  u32 status: 0 accepted, else an errno (EBUSY)
//   request         client -> driver  u32 control code, u32 output length, input bytes
//   reply           driver -> client  u32 status: 0 or an errno, then <= output length bytes
//
// All integers little-endian. One device is opened per exchange and closed
// after it (shut down first, so that no copy in a child process keeps the
// connection); a request that times out closes the socket at once, so a
// late reply has nowhere to land.
//
// Nothing here waits without a bound: the connect does not wait at all (a
// driver that has stopped accepting fills its listen queue, and a full queue
// is an open failure, EAGAIN), and every receive ends by its exchange's one
// deadline. The socket stays non-blocking throughout: a receive that finds
// nothing waits in ppoll for what is left of the time, so no receive time-out
// has to be set on each new socket, and a signal only restarts the wait.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>

#include "device/byte_order.h"
#include "device/opcodes.h"
#include "platform/device_io.h"
#include "platform/posix/device_socket.h"
#include "platform/posix/fork_safety.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::ForkClosedFd;

constexpr std::size_t kStatusSize = 4;
constexpr std::size_t kRequestHead = 8;
// Buffers of this size live on the stack; larger messages (never sent by the
// library, whose packets are 1028 bytes) fall back to the heap.
constexpr std::size_t kInlineBuffer = 2048;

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

// A driver's status as an error of this process. A driver answers 0 or an
// errno; anything else is a broken answer (EPROTO), never passed on as it
// is, since it could then read as one of the library's own codes (the
// refused namespace's, 0x10000001).
int DriverError(std::uint32_t status) {
  constexpr std::uint32_t kLargestErrno = 4095;  // what the kernel can return
  return status <= kLargestErrno ? static_cast<int>(status) : EPROTO;
}

IoResult Fail(IoStatus status, int code) {
  errno = code;
  IoResult r;
  r.status = status;
  r.error = static_cast<SystemCode>(code);
  return r;
}

// Connects `socket` to the driver at `path` without waiting. 0, or the errno
// of the failure.
int Connect(const char* path, ForkClosedFd& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path == nullptr || *path == '\0') return ENOENT;
  if (std::strlen(path) >= sizeof address.sun_path) return ENAMETOOLONG;
  std::strcpy(address.sun_path, path);
  if (const int refused = CheckDeviceSocket(path); refused != 0) return refused;

  const int fd = socket.Open(
      [] { return sys::Socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
  if (fd < 0) return errno;
  // A Unix-domain connect never waits when the socket does not block: it is
  // queued at once, or refused at once (EAGAIN: the listen queue is full
  // because the driver has stopped accepting).
  if (sys::Connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return errno;
  }
  return 0;
}

// The request message into `request`; false (ENOMEM) when it has no room.
bool BuildRequest(Buffer& request, std::uint32_t code, const void* input, std::uint32_t input_size,
                  std::uint32_t output_size) {
  if (request.data() == nullptr) return false;
  bytes::PutLe32(request.data(), code);
  bytes::PutLe32(request.data() + 4, output_size);
  if (input_size > 0) std::memcpy(request.data() + kRequestHead, input, input_size);
  return true;
}

int Send(int fd, Buffer& request) {
  ssize_t sent;
  do {
    sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? errno : 0;
}

// Waits until `fd` is readable or `deadline` has passed: 0, or the errno
// (ETIMEDOUT at the deadline).
int WaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
    pollfd ready{fd, POLLIN, 0};
    const int n = ::ppoll(&ready, 1, &wait, nullptr);
    if (n > 0) return 0;  // readable, or hung up: the receive tells which
    if (n < 0 && errno != EINTR) return errno;
  }
}

// One message by `deadline` on the non-blocking `fd`: its length, or -1 with
// errno set (ETIMEDOUT at the deadline).
ssize_t ReceiveBy(int fd, Clock::time_point deadline, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (const int error = WaitReadable(fd, deadline); error != 0) {
      errno = error;
      return -1;
    }
  }
}

// After a reset: the refusal of a driver that closed the connection with
// our request unread in it. The kernel reports the reset first; the refusal
// is still queued behind it. ECONNRESET when there is none.
int RefusalAfterReset(int fd) {
  std::uint8_t refusal[kStatusSize];
  const ssize_t n = ::recv(fd, refusal, sizeof refusal, MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(kStatusSize)) return ECONNRESET;
  const int error = DriverError(bytes::GetLe32(refusal));
  return error != 0 ? error : EPROTO;
}

// The driver's open answer by `deadline`: 0 when it accepted the client, else
// the errno of the refusal (EBUSY), of the wait (ETIMEDOUT) or of the
// connection.
int ReceiveOpenAnswer(int fd, Clock::time_point deadline) {
  std::uint8_t answer[kStatusSize];
  const ssize_t n = ReceiveBy(fd, deadline, answer, sizeof answer);
  if (n < 0) return errno == ECONNRESET ? RefusalAfterReset(fd) : errno;
  if (n == 0) return ECONNRESET;  // the driver went away before answering
  if (static_cast<std::size_t>(n) != kStatusSize) return EPROTO;
  return DriverError(bytes::GetLe32(answer));
}

// The open answer and the reply, each taken at once when it is there: two
// receives that do not wait cost less than one recvmmsg of both.
class Pair {
 public:
  Pair(std::uint8_t* answer, Buffer& reply) : answer_(answer), reply_(reply) {}
  // How many messages came (1 or 2), or -1 with errno set when not even the
  // answer was there.
  int Receive(int fd) {
    const ssize_t answer = ReceiveNow(fd, answer_, kStatusSize);
    if (answer < 0) return -1;
    answer_length_ = static_cast<std::size_t>(answer);
    if (answer_length_ != kStatusSize) return 1;  // judged by the caller
    const ssize_t reply = ReceiveNow(fd, reply_.data(), reply_.size());
    if (reply < 0) return 1;  // not there yet, or the error the next receive meets again
    reply_length_ = static_cast<std::size_t>(reply);
    return 2;
  }
  std::size_t AnswerLength() const { return answer_length_; }
  std::size_t ReplyLength() const { return reply_length_; }
  const std::uint8_t* answer() const { return answer_; }

 private:
  static ssize_t ReceiveNow(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
      n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  std::uint8_t* answer_;
  Buffer& reply_;
  std::size_t answer_length_ = 0;
  std::size_t reply_length_ = 0;
};

// The driver's open answer by `deadline`, with the reply when it came along
// (`received` 2): 0 when it accepted the client, else the errno of the
// refusal (EBUSY), of the wait (ETIMEDOUT) or of the connection.
int ReceiveOpenAnswerAndReply(int fd, Clock::time_point deadline, Pair& pair, int& received) {
  for (;;) {
    received = pair.Receive(fd);
    if (received > 0) break;
    if (errno == ECONNRESET) return RefusalAfterReset(fd);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int error = WaitReadable(fd, deadline); error != 0) return error;
  }
  if (pair.AnswerLength() == 0) return ECONNRESET;  // the driver went away before answering
  if (pair.AnswerLength() != kStatusSize) return EPROTO;
  return DriverError(bytes::GetLe32(pair.answer()));
}

// The reply of `n` bytes in `reply` into the caller's `output`.
IoResult DecodeReply(Buffer& reply, std::size_t n, void* output, std::uint32_t output_size) {
  if (n == 0) return Fail(IoStatus::Failed, ECONNRESET);  // the adapter left mid-exchange
  if (n < kStatusSize) return Fail(IoStatus::Failed, EPROTO);
  const std::uint32_t status = bytes::GetLe32(reply.data());
  if (status != 0) return Fail(IoStatus::Failed, DriverError(status));
  std::size_t data = n - kStatusSize;
  if (data > output_size) data = output_size;
  if (data > 0) std::memcpy(output, reply.data() + kStatusSize, data);
  IoResult result;
  result.status = IoStatus::Completed;
  result.bytes_returned = static_cast<std::uint32_t>(data);
  return result;
}

// What a Device handle points to, and the socket of a one-off exchange.
//
// The connection is shut down before the descriptor is closed: a close only
// drops this process's reference, and a child started meanwhile may still
// hold a copy (posix_spawn and vfork run no fork handlers, and a fork's
// child closes its copies only in its handler), which would keep the
// connection open at the driver and have the next open refused as busy.
// Shutting down ends the connection itself, whoever else holds it.
struct Connection {
  Connection() = default;
  ~Connection() {
    if (socket.fd() < 0) return;
    const int saved = errno;
    ::shutdown(socket.fd(), SHUT_RDWR);
    errno = saved;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ForkClosedFd socket;  // closed after the shutdown
};

Connection* From(NativeHandle handle) {
  return reinterpret_cast<Connection*>(handle);
}

}  // namespace

NativeHandle DeviceTraits::Invalid() {
  return 0;
}

void DeviceTraits::Close(NativeHandle handle) {
  delete From(handle);  // closing keeps errno for the error a caller is about to report
}

Result<Device> Device::Open(const char* path) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(tovik::kTimeoutMs);
  auto* connection = new (std::nothrow) Connection;
  if (connection == nullptr) {
    errno = ENOMEM;
    return Result<Device>::Failure(ENOMEM);
  }
  Device device;
  device.handle_.reset(reinterpret_cast<NativeHandle>(connection));
  int error = Connect(path, connection->socket);
  if (error == 0) error = ReceiveOpenAnswer(connection->socket.fd(), deadline);
  if (error != 0) {
    device.handle_.reset();
    errno = error;
    return Result<Device>::Failure(static_cast<SystemCode>(error));
  }
  return device;
}

IoResult Device::Control(std::uint32_t code, const void* input, std::uint32_t input_size,
                         void* output, std::uint32_t output_size, std::uint32_t timeout_ms) {
  if (!valid()) return Fail(IoStatus::Failed, EBADF);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const int fd = From(handle_.get())->socket.fd();
  Buffer request(kRequestHead + input_size);
  if (!BuildRequest(request, code, input, input_size, output_size)) {
    return Fail(IoStatus::Failed, ENOMEM);
  }
  if (const int error = Send(fd, request); error != 0) return Fail(IoStatus::Failed, error);
  // The reply goes into a private buffer first: a driver that sends more than
  // was asked cannot write past the caller's output buffer.
  Buffer reply(kStatusSize + static_cast<std::size_t>(output_size));
  if (reply.data() == nullptr) return Fail(IoStatus::Failed, ENOMEM);
  const ssize_t n = ReceiveBy(fd, deadline, reply.data(), reply.size());
  IoResult result = n >= 0
                        ? DecodeReply(reply, static_cast<std::size_t>(n), output, output_size)
                        : Fail(errno == ETIMEDOUT ? IoStatus::TimedOut : IoStatus::Failed, errno);
  if (result.status == IoStatus::TimedOut) {
    handle_.reset();  // a late answer must find no socket
    errno = static_cast<int>(result.error);
  }
  return result;
}

IoResult Exchange(const char* path, std::uint32_t code, const void* input, std::uint32_t input_size,
                  void* output, std::uint32_t output_size, std::uint32_t timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Buffer request(kRequestHead + input_size);
  if (!BuildRequest(request, code, input, input_size, output_size)) {
    return Fail(IoStatus::Failed, ENOMEM);
  }
  Connection connection;  // closed on every way out, before the caller sees the result
  if (const int error = Connect(path, connection.socket); error != 0) {
    return Fail(IoStatus::OpenFailed, error);
  }
  const int fd = connection.socket.fd();
  // The request goes out before the open answer is read, so that the
  // exchange costs one round trip. A driver that refuses the connection
  // drops it unread; the refusal is what this exchange reports then.
  const int send_error = Send(fd, request);
  // The open answer and, when it has come by then, the reply in one
  // receive: the socket stays non-blocking, every wait is a poll that ends
  // by the deadline.
  Buffer reply(kStatusSize + static_cast<std::size_t>(output_size));
  if (reply.data() == nullptr) return Fail(IoStatus::OpenFailed, ENOMEM);
  std::uint8_t answer[kStatusSize];
  Pair pair(answer, reply);
  int received = 0;
  if (const int error = ReceiveOpenAnswerAndReply(fd, deadline, pair, received); error != 0) {
    return Fail(IoStatus::OpenFailed, error);
  }
  if (send_error != 0) return Fail(IoStatus::Failed, send_error);
  ssize_t n = received > 1 ? static_cast<ssize_t>(pair.ReplyLength()) : -1;
  if (n < 0) {
    // The reply was not there a moment ago: wait for it before asking again.
    int error = WaitReadable(fd, deadline);
    if (error == 0) {
      n = ReceiveBy(fd, deadline, reply.data(), reply.size());
      if (n < 0) error = errno;
    }
    if (error != 0) return Fail(error == ETIMEDOUT ? IoStatus::TimedOut : IoStatus::Failed, error);
  }
  return DecodeReply(reply, static_cast<std::size_t>(n), output, output_size);
}

}  // namespace lodera::platform
