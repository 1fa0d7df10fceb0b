// Reads one word every INTERVAL milliseconds, ROUNDS times, and survives the
// adapter being unplugged: lodera::Error says whether the adapter is gone,
// and the stream is opened anew until the adapter is back.
// Usage: unplugged PORT ROUNDS INTERVAL
#include <lodera/lodera.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: unplugged PORT ROUNDS INTERVAL\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int rounds = std::atoi(argv[2]);
  const std::chrono::milliseconds interval(std::atoi(argv[3]));
  std::optional<lodera::Stream> stream;
  try {
    stream.emplace(port);
  } catch (const lodera::Error& error) {
    std::printf("no adapter on port %d: %s: %s\n", port, error.name(), error.message().c_str());
    return 2;
  }
  bool connected = true;
  for (int round = 0; round < rounds; ++round) {
    try {
      if (!stream) stream.emplace(port);
      const std::uint16_t word = stream->read(0, 1)[0];
      if (!connected) std::printf("adapter back\n");
      std::printf("read 0x%04X\n", word);
      connected = true;
    } catch (const lodera::Error& error) {
      if (error.code() == SPIFNS_ERR_DRIVER_OPEN || error.code() == SPIFNS_ERR_DRIVER_IO) {
        if (connected) std::printf("adapter gone (%s)\n", error.name());
        connected = false;
        stream.reset();
      } else if (!connected && error.code() == SPIFNS_ERR_NOT_FOUND) {
        stream.reset();  // not back yet
      } else {
        std::printf("read failed: %s\n", error.name());
        return 1;
      }
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(interval);
  }
  return connected ? 0 : 1;
}
