// Writes an image of little-endian 16-bit words into chip memory and reads it
// back to verify it. Usage: write_verify PORT ADDRESS FILE
#include <lodera/lodera.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: write_verify PORT ADDRESS FILE\n");
    return 2;
  }
  // Base 0 takes the number's base from its prefix: 0x3000 is hex, 010 is octal 8, 10 is decimal.
  const auto address = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
  std::ifstream file(argv[3], std::ios::binary);
  if (!file) {
    std::perror(argv[3]);
    return 1;
  }
  // Unsigned bytes keep values from 0x80 up from sign-extending over the high half when words are
  // assembled.
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
  std::vector<std::uint16_t> image;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The shift binds tighter than the OR, so bytes 34 12 become 0x1234.
    image.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  try {
    lodera::Stream stream(std::atoi(argv[1]));
    stream.write(address, image);
    // A failed read throws instead of returning fewer words, so back always matches image in size
    // and the loop can index both.
    const std::vector<std::uint16_t> back = stream.read(address, image.size());
    for (std::size_t i = 0; i < image.size(); ++i) {
      if (back[i] != image[i]) {
        std::printf("mismatch at 0x%04zX: wrote %04X, read %04X\n", address + i, image[i], back[i]);
        return 1;
      }
    }
    std::printf("wrote %zu words at 0x%04X and verified them\n", image.size(), address);
  } catch (const lodera::Error& error) {
    std::fprintf(stderr, "write_verify: %s: %s\n", error.name(), error.what());
    return 1;
  }
  return 0;
}
