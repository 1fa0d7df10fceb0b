// The floor of one exchange on this machine: a bare client that takes exactly
// the steps every exchange needs and nothing else. It locks the adapter's own
// lock file (open, flock), opens a new connection and reads its open answer,
// sends the request and reads the reply, closes the connection and unlocks
// (flock, close). No time-outs, no error texts, no copies beyond the one
// receive buffer: what the library adds shows as the ratio to this client.
// Pipelined, it sends the request before it reads the open answer, as the
// library does, which saves the driver a round trip.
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
#include "platform/posix/runtime_dir.h"
#include "shared/named_mutex.h"

namespace lodera::bench {

class BareClient {
 public:
  explicit BareClient(const std::string& device_path, bool pipelined = false)
      : pipelined_(pipelined),
        lock_path_(platform::NamespaceDirectoryPath() + "/" +
                   platform::NamespaceFileName(NamedMutex::KernelName(device_path.c_str()))) {
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, device_path.c_str(), sizeof address_.sun_path - 1);
  }

  // One exchange of `packet` (its header says how much goes and comes); the
  // reply lands at byte 5 of `reply`. False when any step failed.
  bool Exchange(const CommandPacket& packet, CommandPacket& reply) {
    const int lock = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    bool ok = ::flock(lock, LOCK_EX) == 0;
    if (ok) {
      ok = Talk(packet, reply);
      ::flock(lock, LOCK_UN);
    }
    ::close(lock);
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
    ::close(fd);
    if (ok) std::memcpy(reply.bytes + tovik::kReplyOffset, answer + 4, output);
    return ok;
  }

  bool pipelined_;
  std::string lock_path_;
  sockaddr_un address_{};
};

}  // namespace lodera::bench
