// Fuzzes spi_sd_sequence with arbitrary action arrays whose pointers are
// valid: types (known and unknown), addresses and lengths around and beyond
// the limits, set-variable actions with table names and arbitrary values,
// run against an emulated adapter through the real transport. Every data
// array lies inside one guarded buffer, so a read delivered past a length or
// a write taken from past it shows up under ASan.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/last_error.h"
#include "api/stream_table.h"
#include "device/tovik.h"
#include "device/variables.h"
#include "fuzz_adapter.h"
#include "sequence/sequence.h"

namespace {

const char* const kNames[] = {"SPIPORT",     "TOVIKMODE",  "SPI_DELAY",      "SPICLOCK",
                              "SPIMUL",      "SPICMDBITS", "SPICMDREADBITS", "SPICMDWRITEBITS",
                              "SPIMAXCLOCK", "spiclock",   "NOSUCH"};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint32_t Word32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::string Text() {
    const std::size_t n = Byte() % 24;
    std::string s;
    for (std::size_t i = 0; i < n && !empty(); ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lodera::fuzz::StartEmulatedAdapter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const int count = static_cast<int>(in.Byte() % 9);

  std::vector<SpiAction> actions(static_cast<std::size_t>(count));
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count) * 2);
  // Large enough for the longest action; each action's array is placed so that
  // it ends exactly at the end of the buffer.
  std::vector<unsigned short> words(0x10000);
  for (SpiAction& action : actions) {
    const std::uint8_t kind = in.Byte();
    action.type = static_cast<SpiAction::SpiActionType>(kind % 4);
    if (action.type == SpiAction::SetVar) {
      const std::uint8_t which = in.Byte();
      texts.push_back(which < 200 ? kNames[which % 11] : in.Text());
      const char* name = texts.back().c_str();
      texts.push_back(in.Text());
      action.name = (kind & 0x80) ? nullptr : name;
      action.value = (kind & 0x40) ? nullptr : texts.back().c_str();
      action.data = nullptr;
    } else {
      const std::uint32_t address = in.Word32();
      std::uint32_t length = in.Word32();
      if ((kind & 0x30) != 0x30) length %= 1200;  // mostly short transfers, now and then long ones
      action.address = (kind & 0x08) ? address : address & 0xFFFF;
      action.length = length;
      const std::size_t n = length <= 0xFFFF ? length : 0;
      action.data = words.data() + (words.size() - n);
    }
  }
  lodera::ClearLastError();
  lodera::TovikStream* device = lodera::Tovik_Stream_Create();
  if (lodera::Tovik_Stream_SelectDevice(device, "0") == 0) {
    lodera::SpiStream stream{1, 0, device};
    const int result = lodera::spi_sd_sequence(stream, actions.data(), count);
    if (result != 0 && lodera::ReadLastError().code == 0) std::abort();
  }
  lodera::Tovik_Stream_Destroy(device);
  return 0;
}
