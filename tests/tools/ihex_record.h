// Intel HEX records for the image tests, built by hand from the format's
// definition rather than by the writer under test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace lodera::test {

// The record of `type` for `data` at byte offset `offset`, with its checksum.
inline std::string Ihex(unsigned type, unsigned offset, const std::vector<unsigned>& data) {
  char text[32];
  std::string line = ":";
  unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
  std::snprintf(text, sizeof text, "%02X%04X%02X", static_cast<unsigned>(data.size()), offset,
                type);
  line += text;
  for (unsigned byte : data) {
    std::snprintf(text, sizeof text, "%02X", byte);
    line += text;
    sum += byte;
  }
  std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + text;
}

}  // namespace lodera::test
