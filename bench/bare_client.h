// The floor of one exchange on this machine: a bare client that takes exactly
// the steps every exchange needs and nothing else. It locks the adapter's own
// lock file (kept open, as the library keeps it), opens a new connection and
// reads its open answer, sends the request and reads the reply, shuts the
// connection down (so that no child keeps it) and closes it, and unlocks. No time-outs, no error
// texts, no copies beyond the one receive buffer: what the library adds shows as the ratio to this
// client. Pipelined, it sends the request before it reads the open answer, as the library does,
// which saves the driver a round trip.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/byte_order.h"
#include "device/command_packet.h"
#include "device/opcodes.h"
#include "platform/posix/state_directory.h"
#include "shared/named_mutex.h"

namespace lodera::bench {

class BareClient {
 public:
  explicit BareClient(const std::string& device_path, bool pipelined = false)
      : pipelined_(pipelined) {
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, device_path.c_str(), sizeof address_.sun_path - 1);
    // The library's own lock file of the adapter, so that both wait for each
    // other.
    platform::Result<platform::StateDirectory> state =
        platform::OpenStateDirectory(device_path.c_str());
    if (state) {
      lock_ = platform::OpenStateFile(
          state->dir.fd(),
          platform::StateFileName(NamedMutex::KernelName(device_path.c_str())).c_str(),
          state->file_mode);
    }
  }
  ~BareClient() {
    if (lock_ >= 0) ::close(lock_);
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // One exchange of `packet` (its header says how much goes and comes); the
  // reply lands at byte 5 of `reply`. False when any step failed.
  bool Exchange(const CommandPacket& packet, CommandPacket& reply) {
    if (lock_ < 0) return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    bool ok = ::fcntl(lock_, F_SETLKW, &whole) == 0;
    if (ok) {
      ok = Talk(packet, reply);
      whole.l_type = F_UNLCK;
      ::fcntl(lock_, F_SETLK, &whole);
    }
    return ok;
  }

 private:
  bool Talk(const CommandPacket& packet, CommandPacket& reply) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::uint8_t message[8 + tovik::kPacketSize];
    const std::size_t input = std::min<std::size_t>(4u + packet.SendLength(), tovik::kPacketSize);
    const std::uint32_t output =
        std::min<std::uint32_t>(packet.ReplyLength(), tovik::kPacketSize - tovik::kReplyOffset);
    bytes::PutLe32(message, tovik::kControlCode);
    bytes::PutLe32(message + 4, output);
    std::memcpy(message + 8, packet.bytes, input);
    std::uint8_t answer[4 + tovik::kPacketSize];
    auto send = [&] {
      return ::send(fd, message, 8 + input, MSG_NOSIGNAL) == static_cast<ssize_t>(8 + input);
    };
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0 &&
        (!pipelined_ || send()) && ::recv(fd, answer, 4, 0) == 4 && bytes::GetLe32(answer) == 0 &&
        (pipelined_ || send()) && ::recv(fd, answer, 4 + output, 0) >= 4 &&
        bytes::GetLe32(answer) == 0;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (ok) std::memcpy(reply.bytes + tovik::kReplyOffset, answer + 4, output);
    return ok;
  }

  bool pipelined_;
  int lock_ = -1;
  sockaddr_un address_{};
};

}  // namespace lodera::bench
