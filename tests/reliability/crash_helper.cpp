// A process for the crash tests, to be killed in the middle of its work. It
// loads the library's units and runs one command per line, answering each
// with one line:
//   exchange PATH     "sending", then one firmware-version exchange on PATH
//                     and its result ("ok" or the last error)
//   select ID         a new TovikStream with ID selected: "0" or the error
//   setvar NAME VALUE Tovik_Stream_SetVar: "0" or the error
//   cmdbits BITS      stores BITS as the cached read command bits: "ok"
//   readbits BITS     "sending", then a sequence that sets SPICMDBITS to BITS
//                     and reads one word: "0" or the error
//   cache             "delay=D read=R write=W" of the stream's shared caches
//   lock NAME         takes the NamedMutex NAME and keeps it: "locked"
//   quit
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "api/last_error.h"
#include "api/library.h"
#include "api/stream_table.h"
#include "device/tovik.h"
#include "device/transport.h"
#include "device/variables.h"
#include "sequence/sequence.h"
#include "shared/named_mutex.h"
#include "support/device_requests.h"

namespace {

using namespace lodera;
using lodera::test::FirmwareVersionQuery;
using lodera::test::ResultText;

void Answer(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main() {
  LibraryLoad();
  TovikStream* stream = nullptr;
  NamedMutex* kept = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, a, b;
    words >> command >> a >> b;
    if (command == "quit") break;
    if (command == "exchange") {
      Answer("sending");
      CommandPacket packet = FirmwareVersionQuery();
      Answer(Tovik_Command(packet, a.c_str(), packet) ? "ok" : ResultText(1));
    } else if (command == "select") {
      Tovik_Stream_Destroy(stream);
      stream = Tovik_Stream_Create();
      Answer(ResultText(Tovik_Stream_SelectDevice(stream, a.c_str())));
    } else if (command == "lock") {
      kept = new NamedMutex(a.c_str());
      Answer(kept->Lock(kInfinite) ? "locked" : "error: not locked");
    } else if (stream == nullptr) {
      Answer("error: no stream");
    } else if (command == "setvar") {
      Answer(ResultText(Tovik_Stream_SetVar(stream, a.c_str(), b.c_str())));
    } else if (command == "cmdbits") {
      Tovik_Stream_SetCmdBitsCache(
          stream, static_cast<std::uint16_t>(std::strtoul(a.c_str(), nullptr, 0)), false);
      Answer("ok");
    } else if (command == "readbits") {
      Answer("sending");
      SpiStream spi{1, 0, stream};
      unsigned short word = 0;
      SpiAction actions[2] = {};
      actions[0].type = SpiAction::SetVar;
      actions[0].name = "SPICMDBITS";
      actions[0].value = a.c_str();
      actions[1].type = SpiAction::Read;
      actions[1].address = 0;
      actions[1].length = 1;
      actions[1].data = &word;
      Answer(ResultText(spi_sd_sequence(spi, actions, 2)));
    } else if (command == "cache") {
      const std::uint16_t* delay = stream->delays_cache ? stream->delays_cache->Words() : nullptr;
      const std::uint16_t* bits = stream->cmdbits_cache ? stream->cmdbits_cache->Words() : nullptr;
      char text[64];
      std::snprintf(text, sizeof text, "delay=0x%04x read=0x%04x write=0x%04x",
                    delay ? delay[0] : 0u, bits ? bits[0] : 0u, bits ? bits[1] : 0u);
      Answer(text);
    } else {
      Answer("error: unknown command");
    }
  }
  Tovik_Stream_Destroy(stream);
  delete kept;
  LibraryUnload();
  return 0;
}
