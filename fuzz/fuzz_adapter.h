// One emulated adapter (id 1000, firmware 2.0) served in the fuzzer's private
// environment for the life of the process, and the library loaded to use it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "api/library.h"
#include "emulator.h"
#include "fuzz_env.h"

namespace lodera::fuzz {

inline void StartEmulatedAdapter() {
  static std::unique_ptr<::tovik::emu::Emulator> emulator;
  const std::string devices = IsolateEnvironment();
  emulator = std::make_unique<::tovik::emu::Emulator>();
  ::tovik::emu::AdapterSpec spec;
  spec.id = 1000;
  spec.firmware = 0x0200;
  emulator->KeepLog(false);  // millions of exchanges: keep no log lines in memory
  if (!emulator->AddAdapter(spec) || !emulator->Start(devices)) std::abort();
  LibraryLoad();
}

}  // namespace lodera::fuzz
