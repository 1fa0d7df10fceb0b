// A second process for the device tests: it loads the library's units and
// runs one command per line from standard input, answering each with one
// line on standard output, so that a test can interleave its own steps with
// another process's on the same adapters.
//
//   exchanges PATH N   N firmware-version exchanges on PATH; "failed K"
//   paths              the discovered device paths, separated by blanks
//   create             a new TovikStream (replacing the previous one); "ok"
//   select ID          Tovik_Stream_SelectDevice; "0" or the last error
//   setvar NAME VALUE  Tovik_Stream_SetVar; "0" or the last error
//   getvar NAME        the text Tovik_Stream_GetVar returns
//   version            Tovik_Stream_GetVersion; the version, then the last error code
//   quit
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "api/last_error.h"
#include "api/library.h"
#include "device/tovik.h"
#include "device/transport.h"
#include "device/variables.h"
#include "platform/device_list.h"
#include "support/device_requests.h"

namespace {

using namespace lodera;
using lodera::test::FirmwareVersionQuery;
using lodera::test::ResultText;

std::string Exchanges(const std::string& path, long count) {
  long failed = 0;
  for (long i = 0; i < count; ++i) {
    CommandPacket packet = FirmwareVersionQuery();
    if (!Tovik_Command(packet, path.c_str(), packet)) ++failed;
  }
  return "failed " + std::to_string(failed);
}

}  // namespace

int main() {
  LibraryLoad();
  TovikStream* stream = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string answer;
    if (command == "quit") break;
    if (command == "exchanges") {
      std::string path;
      long count = 0;
      words >> path >> count;
      answer = Exchanges(path, count);
    } else if (command == "paths") {
      for (const std::string& path : platform::ListAdapterPaths(32)) {
        answer += (answer.empty() ? "" : " ") + path;
      }
    } else if (command == "create") {
      Tovik_Stream_Destroy(stream);
      stream = Tovik_Stream_Create();
      answer = "ok";
    } else if (stream == nullptr) {
      answer = "error: no stream";
    } else if (command == "select") {
      std::string id;
      words >> id;
      answer = ResultText(Tovik_Stream_SelectDevice(stream, id.c_str()));
    } else if (command == "setvar") {
      std::string name, value;
      words >> name >> value;
      answer = ResultText(Tovik_Stream_SetVar(stream, name.c_str(), value.c_str()));
    } else if (command == "getvar") {
      std::string name;
      words >> name;
      answer = Tovik_Stream_GetVar(stream, name.c_str());
    } else if (command == "version") {
      ClearLastError();
      const unsigned version = Tovik_Stream_GetVersion(stream);
      answer = std::to_string(version) + " " + std::to_string(ReadLastError().code);
    } else {
      answer = "error: unknown command";
    }
    std::cout << answer << std::endl;
  }
  if (stream != nullptr) Tovik_Stream_Destroy(stream);
  LibraryUnload();
  return 0;
}
