// The parts of lodera::test's support (test_env.h) that are the same on every
// platform; test_env.cpp and the Windows suite's test_env_win32.cpp hold what
// differs (directories, environment, finding the built programs).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "control_line.h"
#include "support/test_env.h"

namespace lodera::test {

std::unique_ptr<::tovik::emu::Emulator> StartEmulator(const TestEnvironment& env,
                                                      const std::vector<std::string>& specs) {
  auto emulator = std::make_unique<::tovik::emu::Emulator>();
  emulator->KeepLog(true);  // tests read the exchanges back
  for (const std::string& text : specs) {
    ::tovik::emu::AdapterSpec spec;
    std::string error;
    if (!::tovik::emu::ParseAdapterSpec(text, spec, error) || !emulator->AddAdapter(spec, &error)) {
      throw std::runtime_error("adapter " + text + ": " + error);
    }
  }
  std::string error;
  if (!emulator->Start(env.device_dir(), &error)) {
    throw std::runtime_error("emulator: " + error);
  }
  return emulator;
}

std::string HexBytes(const std::uint8_t* data, std::size_t size) {
  return ::tovik::emu::HexBytes(data, size);
}

std::vector<std::string> WaitForFileLines(const std::string& path, std::size_t count,
                                          int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Whole lines only: a line still being written is not there yet.
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lodera::test
