// The mapping file reader: renumbers the discovered port numbers line by line.
//
// Each read takes at most 63 characters or up to and including the line
// break; a longer line therefore reads as several lines, each numbered.
// A line "P=V" makes port number P (0-31) select the adapter that id V
// selected after discovery; an id that discovery did not produce makes P
// select nothing. Every line consults the discovered map, never the one
// being built, so the order of lines matters only for lines naming the same
// port number (the later one wins).
//
// A variant would also insert V -> P when an earlier line of the same file
// had removed V; this reader does not: with "1=999" then "0=1", port number
// 1 selects nothing, as "1=999" said. Chaining one line's outcome into
// another would make a line's meaning depend on unrelated earlier lines.

#include "device/mapping_file.h"

#include <utility>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/variables.h"

namespace lodera {
namespace {

constexpr int kLineBufferSize = 64;  // 63 characters and the terminator

}  // namespace

bool ApplyMappingFile(std::FILE* file, const char* display_name, const IdMap& discovered,
                      IdMap& result) {
  IdMap working = discovered;
  char line[kLineBufferSize];
  int line_number = 0;
  while (std::fgets(line, kLineBufferSize, file) != nullptr) {
    ++line_number;
    const char* after_port = nullptr;
    const std::uint32_t port = ParseUnsigned(line, &after_port);
    if (port >= kMaxPorts || *after_port != '=') {
      RaiseError(kErrNoDevice, 0, "Mapping file %s syntax error on line: %d\n", display_name,
                 line_number);
      result = discovered;
      return false;
    }
    const std::uint32_t id = ParseUnsigned(after_port + 1, nullptr);
    const auto target = discovered.find(id);
    if (target == discovered.end()) {
      working.erase(id);
      working.erase(port);
    } else {
      working.erase(port);
      working.emplace(port, target->second);
    }
  }
  result = std::move(working);
  return true;
}

}  // namespace lodera
