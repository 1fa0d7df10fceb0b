// Fuzzes Tovik_Stream_SetVar and Tovik_Stream_GetVar with arbitrary names
// and value texts on a stream whose adapter is emulated: no crash, a result
// text that is never null and always terminated within its buffer, and a
// recorded error for every failure.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/last_error.h"
#include "device/tovik.h"
#include "device/variables.h"
#include "fuzz_adapter.h"

namespace {

const char* const kNames[] = {"SPIPORT",     "TOVIKMODE",    "SPI_DELAY",      "SPICLOCK",
                              "SPIMUL",      "SPICMDBITS",   "SPICMDREADBITS", "SPICMDWRITEBITS",
                              "SPIMAXCLOCK", "TOVIKVERSION", "MUTEXNAME"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lodera::fuzz::StartEmulatedAdapter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t which = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // The name is a table name (in upper or lower case) or the first part of
  // the input; the value is what follows the first NUL, or the whole rest.
  std::string name;
  std::string value;
  const std::size_t nul = rest.find('\0');
  if (which < 220) {
    name = kNames[which % 11];
    if (which & 1) {
      for (char& c : name) c = static_cast<char>(c | 0x20);
    }
    value = rest.substr(0, nul);
  } else {
    name = rest.substr(0, nul);
    value = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    value = value.substr(0, value.find('\0'));
  }

  lodera::ClearLastError();
  lodera::TovikStream* device = lodera::Tovik_Stream_Create();
  if (lodera::Tovik_Stream_SelectDevice(device, "0") == 0) {
    const int result = lodera::Tovik_Stream_SetVar(device, name.c_str(), value.c_str());
    if (result != 0 && lodera::ReadLastError().code == 0) std::abort();
    for (const char* read_name : kNames) {
      const char* text = lodera::Tovik_Stream_GetVar(device, read_name);
      if (text == nullptr || std::strlen(text) >= 32) std::abort();
    }
    if (lodera::Tovik_Stream_GetVar(device, name.c_str()) == nullptr) std::abort();
  }
  lodera::Tovik_Stream_Destroy(device);
  return 0;
}
