// The private environment every fuzzer runs in: its own adapter-socket,
// runtime and documents directories (removed at exit), so that a fuzzer never
// sees the machine's adapters, locks, caches or mapping file.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace lodera::fuzz {

inline std::vector<std::string>& TempDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

inline std::string MakeTempDir(const char* pattern) {
  std::string path = std::string("/tmp/") + pattern;
  if (mkdtemp(path.data()) == nullptr) std::abort();
  if (TempDirs().empty()) {
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& dir : TempDirs()) std::filesystem::remove_all(dir, ignored);
    });
  }
  TempDirs().push_back(path);
  return path;
}

// Returns the adapter-socket directory.
inline std::string IsolateEnvironment() {
  const std::string devices = MakeTempDir("lodera-fuzz-dev-XXXXXX");
  const std::string runtime = MakeTempDir("lodera-fuzz-run-XXXXXX");
  setenv("TOVIK_DEVICE_DIR", devices.c_str(), 1);
  setenv("LODERA_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("LODERA_COMMON_DOCUMENTS", runtime.c_str(), 1);
  if (chdir(runtime.c_str()) != 0) std::abort();
  return devices;
}

}  // namespace lodera::fuzz
