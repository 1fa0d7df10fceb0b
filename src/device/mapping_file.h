// The mapping file "tovikmap.txt": one assignment "P=V" per line renumbers
// port number P (0-31) to the adapter that id V selected after discovery.
// Lines are read 63 characters at a time (a longer line reads as several);
// any line whose port number is 32 or more or is not followed directly by
// '=' is a syntax error, reported with its line number.
#pragma once

#include <cstdio>

#include "device/port_registry.h"

namespace lodera {

// Applies `file` to `discovered`, writing the renumbered map to `result`.
// On a syntax error records 514 "Mapping file %s syntax error on line: %d\n"
// with `display_name`, leaves `result` equal to `discovered` and returns false.
bool ApplyMappingFile(std::FILE* file, const char* display_name, const IdMap& discovered,
                      IdMap& result);

}  // namespace lodera
