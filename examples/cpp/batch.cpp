// One sequence of many actions: set the clock, write a block, read two blocks
// back, all in one spifns_stream_sequence. Usage: batch PORT
#include <lodera/lodera.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: batch PORT\n");
    return 2;
  }
  try {
    lodera::Stream stream;
    std::uint16_t first[4];
    std::uint16_t second[4];
    stream.batch()
        .set("SPIPORT", argv[1])
        .set("SPICLOCK", "500")
        .write(0x3000, {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888})
        .read(0x3000, first, 4)
        .read(0x3004, second, 4)
        .run();
    std::printf("clock %f kHz (delay %u)\n", stream.clock(), stream.delay());
    std::printf("0x3000: %04X %04X %04X %04X\n", first[0], first[1], first[2], first[3]);
    std::printf("0x3004: %04X %04X %04X %04X\n", second[0], second[1], second[2], second[3]);
  } catch (const lodera::Error& error) {
    std::fprintf(stderr, "batch: %s: %s\n", error.name(), error.what());
    return 1;
  }
  return 0;
}
