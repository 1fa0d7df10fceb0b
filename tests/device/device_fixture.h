// What the device tests share: the library loaded once per test program, an
// isolated environment with emulated adapters, the adapters' traffic as the
// emulator logged it, and a debug sink that keeps the texts it receives.
#pragma once

// test_env.h names ::tovik::emu without the leading colons, so it comes
// before the device headers, which declare lodera::tovik.
#include "support/test_env.h"
// (keep first)

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/debug_text.h"
#include "device/tovik.h"
#include "emulator.h"

namespace lodera::test {

// Keeps every text a stream hands to its debug callback.
struct TextLog {
  std::vector<std::string> texts;
  void Attach(DebugSink& sink);
  bool Contains(const std::string& part) const;
  void Clear() { texts.clear(); }
};

struct StreamDeleter {
  void operator()(TovikStream* stream) const { Tovik_Stream_Destroy(stream); }
};
using StreamPtr = std::unique_ptr<TovikStream, StreamDeleter>;

class DeviceTest : public ::testing::Test {
 protected:
  // Starts the emulator with `specs` ("id=1000,fw=0x0109", ...).
  void StartAdapters(const std::vector<std::string>& specs);
  // Runs an emulator control line and expects "ok".
  void Control(const std::string& line);
  // The requests that `adapter` received since the log was last cleared, as
  // the emulator writes them ("03 00 04 00 00 08 00").
  std::vector<std::string> Requests(const std::string& adapter = "tovik00") const;
  int CountRequests(const std::string& bytes, const std::string& adapter = "tovik00") const;
  void ClearLog() { emu_->ClearLog(); }
  // The path of an adapter's socket.
  std::string DevicePath(const std::string& adapter = "tovik00") const;
  // A new TovikStream, with its debug texts going to `log_`.
  StreamPtr NewStream();
  // A stream with `id` selected; fails the test when selection fails.
  StreamPtr SelectedStream(const char* id = "0");

  TestEnvironment env_;
  std::unique_ptr<::tovik::emu::Emulator> emu_;
  TextLog log_;
};

}  // namespace lodera::test
