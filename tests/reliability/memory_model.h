// What a test knows about an emulated chip's memory after calls that may
// have failed halfway: for every word, the values it may hold. A successful
// write leaves one value; a failed call may or may not have written each of
// its words (an exchange can fail after the adapter ran it, or before), so
// it adds its value to the word's candidates; a successful read must find
// one of the candidates and leaves that one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lodera::test {

class MemoryModel {
 public:
  // `size` words from address 0, all holding `initial`.
  explicit MemoryModel(std::size_t size, std::uint16_t initial = 0)
      : words_(size, std::vector<std::uint16_t>{initial}) {}

  std::size_t size() const { return words_.size(); }

  void Written(std::uint32_t address, const std::uint16_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) words_.at(address + i).assign(1, data[i]);
  }
  void MaybeWritten(std::uint32_t address, const std::uint16_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto& c = words_.at(address + i);
      if (std::find(c.begin(), c.end(), data[i]) == c.end()) c.push_back(data[i]);
    }
  }
  // Checks a successful read; on a mismatch returns a description of the
  // first bad word, else an empty text, and narrows the candidates.
  std::string Read(std::uint32_t address, const std::uint16_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto& c = words_.at(address + i);
      if (std::find(c.begin(), c.end(), data[i]) == c.end()) {
        char text[96];
        std::snprintf(text, sizeof text, "word 0x%04x reads 0x%04x, expected 0x%04x%s",
                      static_cast<unsigned>(address + i), data[i], c.front(),
                      c.size() > 1 ? " or another candidate" : "");
        return text;
      }
      c.assign(1, data[i]);
    }
    return {};
  }
  bool Certain(std::uint32_t address) const { return words_.at(address).size() == 1; }

 private:
  std::vector<std::vector<std::uint16_t>> words_;
};

// A small seeded generator for the tests' own choices (splitmix64).
class TestRandom {
 public:
  explicit TestRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high].
  std::uint32_t Range(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(Next() % (static_cast<std::uint64_t>(high) - low + 1));
  }
  bool Chance(unsigned percent) { return Next() % 100 < percent; }

 private:
  std::uint64_t state_;
};

}  // namespace lodera::test
