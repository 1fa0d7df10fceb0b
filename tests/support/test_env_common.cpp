// The parts of lodera::test's support (test_env.h) that are the same on every
// platform; test_env.cpp and the Windows suite's test_env_win32.cpp hold what
// differs (directories, environment, finding the built programs).
#include <stdexcept>

#include "control_line.h"
#include "support/test_env.h"

namespace lodera::test {

std::unique_ptr<::tovik::emu::Emulator> StartEmulator(const TestEnvironment& env,
                                                      const std::vector<std::string>& specs) {
  auto emulator = std::make_unique<::tovik::emu::Emulator>();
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

}  // namespace lodera::test
