// Isolation for tests: every test process gets private directories for the
// adapter sockets ($TOVIK_DEVICE_DIR), the per-user runtime namespace
// ($LODERA_RUNTIME_DIR, and $XDG_RUNTIME_DIR alike), the common documents
// folder ($LODERA_COMMON_DOCUMENTS)
// and its current directory, so that tests can run in parallel and never see
// the machine's own adapters, locks, caches or mapping file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator.h"

namespace lodera::test {

// Creates the directories under a fresh temporary root, points the
// environment variables at them and changes into the working directory.
// The destructor restores the current directory and removes the root.
class TestEnvironment {
 public:
  TestEnvironment();
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  const std::string& root() const { return root_; }
  std::string device_dir() const { return root_ + "/devices"; }
  std::string runtime_dir() const { return root_ + "/runtime"; }
  std::string documents_dir() const { return root_ + "/documents"; }
  std::string work_dir() const { return root_ + "/work"; }

  // Writes `text` to a file in the documents folder (e.g. "tovikmap.txt").
  void WriteDocument(const std::string& name, const std::string& text) const;

 private:
  std::string root_;
  std::string previous_cwd_;
  // The variables this environment replaced, with their earlier values.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// An emulator serving `specs` in the environment's device directory.
std::unique_ptr<::tovik::emu::Emulator> StartEmulator(const TestEnvironment& env,
                                                      const std::vector<std::string>& specs);

// Bytes as the emulator's log writes them: "03 00 04 00 00 08 00".
std::string HexBytes(const std::uint8_t* data, std::size_t size);

// The lines of the file at `path` once it has at least `count` of them,
// waiting at most `timeout_ms`: tovik-emu writes its --log lines after the
// reply has gone, so a test that has the reply waits for them. After the
// time-out, the lines that are there.
std::vector<std::string> WaitForFileLines(const std::string& path, std::size_t count,
                                          int timeout_ms = 10000);

// The names of the entries of `dir` (without "." and ".."), sorted; empty
// when it cannot be read.
std::vector<std::string> FilesIn(const std::string& dir);

// The path of a built program next to the test binaries (CMake passes
// LODERA_BINARY_DIR); empty when it is not there.
std::string BuiltProgram(const std::string& name);

}  // namespace lodera::test
