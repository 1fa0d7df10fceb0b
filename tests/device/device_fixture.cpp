/*
 * Backs the device tests with a library loaded once for the whole program and, in each test, an
 * emulator whose traffic can be read back as text. StartAdapters must run before Control, Requests
 * or CountRequests, since they use emu_ unchecked. Streams made through NewStream write their
 * debug texts into log_, where a test looks for them.
 */
#include "device_fixture.h"

#include <cstdlib>

#include "api/last_error.h"
#include "api/library.h"

namespace lodera::test {
namespace {

// The library's load-time state is made once per test program, as the
// module entry point makes it; full debug output is on so that the tests
// see the texts that FullDebugPrint sends.
class LibraryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SPIDEBUG_FULL", "ON", 1);
    LibraryLoad();
  }
  void TearDown() override { LibraryUnload(); }
};

// GoogleTest takes ownership and runs SetUp before the first test; the variable is there only so
// that registration happens during static initialisation.
[[maybe_unused]] ::testing::Environment* const kLibrary =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

int KeepText(const char* text, void* user) {
  static_cast<TextLog*>(user)->texts.emplace_back(text != nullptr ? text : "(null)");
  return 0;
}

}  // namespace

void TextLog::Attach(DebugSink& sink) {
  // The sink gets this log's address, so the log must stay in place as long as the sink can send.
  sink.Set(&KeepText, this);
}

bool TextLog::Contains(const std::string& part) const {
  for (const std::string& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

void DeviceTest::StartAdapters(const std::vector<std::string>& specs) {
  emu_ = StartEmulator(env_, specs);
  ASSERT_NE(emu_, nullptr);
}

void DeviceTest::Control(const std::string& line) {
  ASSERT_EQ(emu_->Control(line), "ok") << line;
}

std::vector<std::string> DeviceTest::Requests(const std::string& adapter) const {
  std::vector<std::string> requests;
  const std::string prefix = adapter + " > ";
  for (const std::string& line : emu_->LogLines()) {
    if (line.rfind(prefix, 0) == 0) requests.push_back(line.substr(prefix.size()));
  }
  return requests;
}

int DeviceTest::CountRequests(const std::string& bytes, const std::string& adapter) const {
  int count = 0;
  for (const std::string& request : Requests(adapter)) count += request == bytes ? 1 : 0;
  return count;
}

std::string DeviceTest::DevicePath(const std::string& adapter) const {
  return env_.device_dir() + "/" + adapter;
}

StreamPtr DeviceTest::NewStream() {
  StreamPtr stream(Tovik_Stream_Create());
  log_.Attach(stream->sink);
  return stream;
}

StreamPtr DeviceTest::SelectedStream(const char* id) {
  StreamPtr stream = NewStream();
  // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failed
  // selection the caller still gets the stream.
  EXPECT_EQ(Tovik_Stream_SelectDevice(stream.get(), id), 0) << ReadLastError().message;
  return stream;
}

}  // namespace lodera::test
