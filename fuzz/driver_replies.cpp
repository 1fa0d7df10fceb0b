// Fuzzes the decoding of what the driver answers: a driver of our own serves
// one adapter socket and answers every exchange with the next reply taken
// from the input (any length, any content, now and then a failure status),
// while the library discovers the adapter, selects it and runs one
// operation whose replies it decodes: a batch of reads and writes, the
// processor-state query, an HVCMD, the delay reads, SPISLOWER or the version.
// Nothing may crash or be written outside the host's arrays (ASan), and a
// failure must always leave a last error behind.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/last_error.h"
#include "api/library.h"
#include "api/stream_table.h"
#include "device/byte_order.h"
#include "device/tovik.h"
#include "device/variables.h"
#include "fuzz_env.h"
#include "sequence/chip_ops.h"
#include "sequence/sequence.h"

namespace {

struct Reply {
  std::uint32_t status;
  std::vector<std::uint8_t> bytes;
};

std::mutex g_mutex;
std::deque<Reply> g_replies;

void Serve(int listener) {
  for (;;) {
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::uint8_t accepted[4] = {0, 0, 0, 0};
    send(client, accepted, sizeof accepted, MSG_NOSIGNAL);
    std::uint8_t request[2048];
    const ssize_t got = recv(client, request, sizeof request, 0);
    if (got >= 8) {
      Reply reply{0, {}};
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_replies.empty()) {
          reply = std::move(g_replies.front());
          g_replies.pop_front();
        }
      }
      std::vector<std::uint8_t> message(4 + reply.bytes.size());
      lodera::bytes::PutLe32(message.data(), reply.status);
      if (!reply.bytes.empty())
        std::memcpy(message.data() + 4, reply.bytes.data(), reply.bytes.size());
      send(client, message.data(), message.size(), MSG_NOSIGNAL);
    }
    close(client);
  }
}

// Splits the input into replies: a flag byte (bit 0: a failure status), a
// length byte, then that many bytes (fewer at the end of the input).
void QueueReplies(const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_replies.clear();
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t flags = data[at];
    std::size_t length = static_cast<std::size_t>(data[at + 1]) * 5;
    at += 2;
    if (length > size - at) length = size - at;
    Reply reply{(flags & 1) ? static_cast<std::uint32_t>(EIO) : 0u,
                std::vector<std::uint8_t>(data + at, data + at + length)};
    at += length;
    g_replies.push_back(std::move(reply));
  }
}

void CheckFailureRecorded(int result) {
  if (result != 0 && lodera::ReadLastError().code == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string devices = lodera::fuzz::IsolateEnvironment();

  const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = devices + "/tovik00";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  if (listen(listener, 8) != 0) std::abort();
  std::thread(Serve, listener).detach();

  lodera::LibraryLoad();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t operation = data[0];
  const std::uint8_t argument = data[1];
  QueueReplies(data + 2, size - 2);
  lodera::ClearLastError();

  lodera::TovikStream* device = lodera::Tovik_Stream_Create();
  if (lodera::Tovik_Stream_SelectDevice(device, "0") == 0) {
    lodera::SpiStream stream{1, 0, device};
    static unsigned short words[4096];
    switch (operation % 7) {
      case 0: {
        SpiAction actions[4] = {};
        actions[0].type = SpiAction::Read;
        actions[0].address = 0x0010;
        actions[0].length = 1u + argument % 3;
        actions[0].data = words;
        actions[1].type = SpiAction::Write;
        actions[1].address = 0x0100;
        actions[1].length = 2;
        actions[1].data = words + 8;
        actions[2].type = SpiAction::Read;
        actions[2].address = 0xFFFF;
        actions[2].length = 1u + argument * 8u;
        actions[2].data = words + 16;
        actions[3].type = SpiAction::Read;
        actions[3].address = 0x2000;
        actions[3].length = 505;
        actions[3].data = words + 2100;
        CheckFailureRecorded(lodera::spi_sd_sequence(stream, actions, 1 + argument % 4));
        break;
      }
      case 1:
        if (lodera::spi_sd_halvane_xap_stopped(stream) == SPIFNS_XAP_FAILED &&
            lodera::ReadLastError().code == 0)
          std::abort();
        break;
      case 2: {
        const std::uint16_t n = static_cast<std::uint16_t>(argument * 2);
        CheckFailureRecorded(lodera::spi_sd_hvcmd_cmd(stream, words, n, argument & 1));
        break;
      }
      case 3:
        (void)lodera::Tovik_Stream_GetVar(device, "SPI_DELAY");
        (void)lodera::Tovik_Stream_GetVar(device, "SPICLOCK");
        break;
      case 4:
        (void)lodera::spi_sd_command(stream, "SPISLOWER");
        break;
      case 5:
        (void)lodera::Tovik_Stream_GetVersion(device);
        break;
      default: {
        std::uint16_t delay = 0;
        CheckFailureRecorded(lodera::Tovik_Stream_GetDelays(device, &delay));
        CheckFailureRecorded(lodera::Tovik_Stream_SetVar(device, "SPICLOCK", "500"));
        break;
      }
    }
  }
  lodera::Tovik_Stream_Destroy(device);
  return 0;
}
