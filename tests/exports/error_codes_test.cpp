// The codes a host sees: every name of the public header raised through the
// exports (where the emulated adapter can cause it), with the message and
// value the header documents, and the header's names agreeing with the
// library's own.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exports/host.h"
#include "platform/posix/lock_wait.h"
#include "platform/posix/state_directory.h"
#include "support/actions.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

static_assert(platform::kStateRefused == SPIFNS_SYSTEM_NAMESPACE_REFUSED,
              "the header names the system code the POSIX backend refuses a namespace with");
static_assert(platform::kLockHeld == SPIFNS_SYSTEM_LOCK_HELD, "the header names the code");

// A stream with the adapter at `port` selected; closed by the destructor.
class Opened {
 public:
  // With a null port the stream stays without an adapter, which several cases need. EXPECT is used
  // because a constructor cannot contain the ASSERT macros, which return a value-less result.
  explicit Opened(const char* port = nullptr) {
    EXPECT_EQ(spifns_stream_init(&handle_), 0);
    if (port != nullptr) {
      SpiAction select = SetVar("SPIPORT", port);
      EXPECT_EQ(spifns_stream_sequence(handle_, &select, 1), 0) << LastHostError().message;
    }
  }
  // This clears the last error, so a case must read it first. In "return LastHostError();" the
  // result is built before the local Opened is destroyed.
  ~Opened() { spifns_stream_close(handle_); }
  // A copy would close the same handle a second time.
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  int handle() const { return handle_; }

  // Runs one entry; its failure stays the last error.
  int Run(SpiAction action) { return spifns_stream_sequence(handle_, &action, 1); }

 private:
  // Names no stream until spifns_stream_init stores a real handle.
  int handle_ = 2147483647;
};

unsigned short g_words[16];

// One way to raise a code; a code may have several rows with different messages.
struct Case {
  const char* name;     // the header's name of the code
  int code;             // its value
  const char* message;  // the message, or its start when `prefix`
  bool prefix;
  // The address for the address and read failures, otherwise 0.
  unsigned value;
  // Makes the failure through the exports and returns the last error read
  // right after it (before any close clears it).
  std::function<HostError(::tovik::emu::Emulator&, TestEnvironment&)> cause;
};

// Adapters: tovik00 is id 1000 with firmware 2.00, tovik01 id 2000 with 1.04.
std::vector<Case> Cases() {
  return {
      {"SPIFNS_ERR_FAILED", 1, "Invalid variable or value", false, 0,
       [](auto&, auto&) {
         Opened s;
         s.Run(SetVar("SPIPORT", nullptr));
         return LastHostError();
       }},
      {"SPIFNS_ERR_FAILED", 1, "SPIMUL is out of range (valid value: 0 - 16)", false, 0,
       [](auto&, auto&) {
         Opened s("0");
         s.Run(SetVar("SPIMUL", "17"));
         return LastHostError();
       }},
      {"SPIFNS_ERR_FAILED", 1, "HVCMD too long", false, 0,
       [](auto&, auto&) {
         Opened s("0");
         static unsigned short words[509];
         spifns_stream_hvcmd_cmd(s.handle(), words, 509, 1);
         return LastHostError();
       }},
      {"SPIFNS_ERR_FAILED", 1, "Device ID unavailable when port not open", false, 0,
       [](auto&, auto&) {
         Opened s;
         char id[16];
         spifns_stream_get_device_id(s.handle(), id, sizeof id);
         return LastHostError();
       }},
      // SPIFNS_ERR_OUT_OF_MEMORY: no emulated adapter makes the library run
      // out of memory (tests/streams covers it with a failing allocator).
      {"SPIFNS_ERR_NO_DEVICE_SELECTED", 258, "Cannot Set Delays with no device selected", false, 0,
       [](auto&, auto&) {
         Opened s;
         s.Run(SetVar("SPI_DELAY", "4"));
         return LastHostError();
       }},
      {"SPIFNS_ERR_SHARED_MEMORY", 260, "Error allocating shared memory for delays", false, 0,
       [](auto&, auto&) {
         Opened s;
         s.Run(SetVar("TOVIKMODE", "SPI"));
         return LastHostError();
       }},
      {"SPIFNS_ERR_TOO_MANY_STREAMS", 261, "Too many streams", false, 0,
       [](auto&, auto&) {
         std::vector<int> handles(32);
         for (int& handle : handles) EXPECT_EQ(spifns_stream_init(&handle), 0);
         int one_more = 0;
         EXPECT_EQ(spifns_stream_init(&one_more), 1);
         const HostError error = LastHostError();
         for (int handle : handles) spifns_stream_close(handle);
         return error;
       }},
      {"SPIFNS_ERR_INVALID_STREAM", 262, "Invalid stream", false, 0,
       [](auto&, auto&) {
         spifns_stream_getvar(32, "SPIPORT");
         return LastHostError();
       }},
      {"SPIFNS_ERR_LEGACY_STREAM_ASSIGNED", 263, "Legacy stream already assigned", false, 0,
       [](auto&, auto&) {
         EXPECT_EQ(spifns_init(), 0);
         spifns_init();
         const HostError error = LastHostError();
         spifns_close();
         return error;
       }},
      {"SPIFNS_ERR_INVALID_ADDRESS", 265, "Invalid address", false, 0x10000,
       [](auto&, auto&) {
         Opened s("0");
         s.Run(Read(0x10000, 1, g_words));
         return LastHostError();
       }},
      {"SPIFNS_ERR_TOO_LONG", 266, "Read or write too long", false, 0,
       [](auto&, auto&) {
         Opened s("0");
         s.Run(Read(0, 0x10000, g_words));
         return LastHostError();
       }},
      {"SPIFNS_ERR_NOT_FOUND", 514, "Couldn't find device with id (9999)", false, 0,
       [](auto&, auto&) {
         Opened s;
         s.Run(SetVar("SPIPORT", "9999"));
         return LastHostError();
       }},
      {"SPIFNS_ERR_DRIVER_OPEN", 515, "", true, 0,
       [](::tovik::emu::Emulator& emu, auto&) {
         Opened s("0");
         EXPECT_EQ(emu.Control("unplug tovik00"), "ok");
         s.Run(Read(0, 1, g_words));
         HostError error = LastHostError();
         EXPECT_NE(error.message.find(": Unable to open USB driver"), std::string::npos)
             << error.message;
         return error;
       }},
      {"SPIFNS_ERR_DRIVER_IO", 516, "", true, 0,
       [](::tovik::emu::Emulator& emu, auto&) {
         Opened s("0");
         EXPECT_EQ(emu.Control("io-error tovik00 5"), "ok");
         s.Run(Read(0, 1, g_words));
         HostError error = LastHostError();
         EXPECT_NE(error.message.find(": Driver IO failed"), std::string::npos) << error.message;
         return error;
       }},
      // A refused state directory is the system cause of a 516: one that
      // lets in writers who may not open the device.
      {"SPIFNS_ERR_DRIVER_IO", 516, "The state directory ", true, 0,
       [](::tovik::emu::Emulator& emu, auto&) {
         const std::string state = emu.SocketPath("tovik00") + ".state";
         EXPECT_EQ(::chmod(state.c_str(), 0777), 0);
         Opened s;
         s.Run(SetVar("SPIPORT", "0"));
         HostError error = LastHostError();
         EXPECT_EQ(::chmod(state.c_str(), 0755), 0);
         EXPECT_NE(error.message.find("is not like its device"), std::string::npos)
             << error.message;
         return error;
       }},
      {"SPIFNS_ERR_DEVICE_FAILED", 517, "Read failed on USB-SPI", true, 0x1234,
       [](::tovik::emu::Emulator& emu, auto&) {
         Opened s("0");
         EXPECT_EQ(emu.Control("fail-read tovik00 0x1234"), "ok");
         s.Run(Read(0x1234, 4, g_words));
         return LastHostError();
       }},
      {"SPIFNS_ERR_FIRMWARE_TOO_OLD", 520, "Unable to initialise HVCMDs, USB-SPI firmware too old",
       false, 0,
       [](auto&, auto&) {
         Opened s("1");
         spifns_stream_hvcmd_init(s.handle(), 1, 2);
         return LastHostError();
       }},
  };
}

TEST(ErrorCodes, EveryNamedCodeIsRaisedThroughTheExportsAsDocumented) {
  for (const Case& row : Cases()) {
    SCOPED_TRACE(std::string(row.name) + " / " + row.message);
    // A new environment and emulator for each row, so an unplugged adapter or a planted fault does
    // not reach the next one.
    TestEnvironment env;
    auto emulator = StartEmulator(env, {"id=1000", "id=2000,fw=0x0104"});
    // If the cause records nothing, the row then sees code 0 and not an error left by the row
    // before.
    spifns_clear_last_error();
    const HostError error = row.cause(*emulator, env);
    EXPECT_EQ(error.code, row.code);
    // Stops here for a code without a name, such as 0.
    ASSERT_NE(spifns_error_name(error.code), nullptr);
    EXPECT_STREQ(spifns_error_name(error.code), row.name);
    EXPECT_EQ(error.value, row.value);
    if (row.prefix) {
      EXPECT_EQ(error.message.rfind(row.message, 0), 0u) << error.message;
    } else {
      EXPECT_EQ(error.message, row.message);
    }
    // Each cause must close what it opened, including on its failing path.
    EXPECT_EQ(spifns_count_streams(), 0);
  }
}

TEST(ErrorCodes, TheNameFunctionKnowsExactlyTheTableAndOutOfMemory) {
  std::set<int> named;
  // Covers negative and zero codes and runs well past 520, the highest code in the table, to catch
  // names for codes that no row expects.
  for (int code = -1; code <= 0x1000; ++code) {
    if (const char* name = spifns_error_name(code)) {
      named.insert(code);
      EXPECT_EQ(std::strncmp(name, "SPIFNS_ERR_", 11), 0) << name;
    }
  }
  std::set<int> table = {SPIFNS_ERR_OUT_OF_MEMORY};  // the one no emulator causes
  // The set folds repeated codes together: four rows carry 1 and two carry 516.
  for (const Case& row : Cases()) table.insert(row.code);
  // Equality works both ways: a named code without a row fails, and so does a row whose code has
  // no name.
  EXPECT_EQ(named, table);
  EXPECT_EQ(spifns_error_name(0), nullptr);
  EXPECT_STREQ(spifns_error_name(SPIFNS_ERR_OUT_OF_MEMORY), "SPIFNS_ERR_OUT_OF_MEMORY");
}

}  // namespace
}  // namespace lodera::test
