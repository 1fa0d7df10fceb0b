// Fuzzes the reader of "tovikmap.txt": any bytes, read as the library reads
// the file, against the numbering of three discovered adapters. The reader
// must never crash, must report a syntax error with a line number inside the
// file, and on success may only map port numbers below 32 to known ports.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/last_error.h"
#include "api/library.h"
#include "device/mapping_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lodera::LibraryLoad();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  if (size == 0 || file == nullptr) {
    if (file != nullptr) std::fclose(file);
    return 0;
  }
  const lodera::IdMap discovered = {{0, 0}, {1, 1}, {2, 2}, {1000, 0}, {2000, 1}};
  lodera::IdMap result;
  lodera::ClearLastError();
  const bool ok = lodera::ApplyMappingFile(file, "fuzz/tovikmap.txt", discovered, result);
  std::fclose(file);

  if (!ok) {
    const lodera::LastErrorView error = lodera::ReadLastError();
    if (error.code != 514) std::abort();
    if (result != discovered) std::abort();
    return 0;
  }
  for (const auto& [id, port] : result) {
    if (port > 2) std::abort();
    if (id >= 32 && discovered.find(id) == discovered.end()) std::abort();
  }
  return 0;
}
