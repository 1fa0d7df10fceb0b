// The header-only C++ layer over liblodera.so: its streams, batches and
// helpers against the emulated adapter, and every failure arriving as a
// lodera::Error that carries the last error of the call that failed.
#include <lodera/lodera.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace lodera::test {
namespace {

// Runs the C++ wrappers against an emulator with two adapters, port 0 with id 1000 and port 1 with
// id 2000 and firmware 1.04. Stream and Batch calls go through the library to the emulator, and
// the tests compare what comes back with the emulator's own view: control answers, log lines and
// exchange counts. The count of open streams shows whether the wrappers closed what they opened.
// Failure tests break an adapter by a control line after the stream is open, so the error comes
// from the call under test.
class CxxLayer : public ::testing::Test {
 protected:
  // Declared before emulator_, which is built from it and must be destroyed first.
  TestEnvironment env_;
  std::unique_ptr<::tovik::emu::Emulator> emulator_ =
      StartEmulator(env_, {"id=1000", "id=2000,fw=0x0104"});
};

TEST_F(CxxLayer, StreamReadsWritesAndSetsVariables) {
  {
    Stream stream(0);
    EXPECT_EQ(spifns_count_streams(), 1);
    EXPECT_EQ(stream.device_id(), "tovik1000");
    EXPECT_EQ(stream.get("TOVIKVERSION"), "0200");

    const std::vector<std::uint16_t> words = {0x1234, 0xABCD, 0x0001};
    stream.write(0x2000, words);
    EXPECT_EQ(stream.read(0x2000, 3), words);
    std::uint16_t into[2] = {};
    // Starts one word into the block written above, so the 0x1234 at 0x2000 is skipped.
    stream.read(0x2001, into, 2);
    EXPECT_EQ(into[0], 0xABCD);
    EXPECT_EQ(into[1], 0x0001);
    EXPECT_EQ(emulator_->Control("peek tovik00 0 0x2000 3"), "1234 ABCD 0001");

    // Asking for 500 settles on delay 12: 126 * 12 + 434 = 1946, and 1000000 / 1946 is about
    // 513.874615. The return value is the clock reached, not the one asked for.
    EXPECT_NEAR(stream.set_clock(500), 1000000.0 / (126 * 12 + 434), 1e-6);  // six decimals
    EXPECT_EQ(stream.delay(), 12u);
    stream.set_delay(4);
    // The same formula with delay 4: 1000000 / (504 + 434) = 1066.098081.
    EXPECT_EQ(stream.get("SPICLOCK"), "1066.098081");
    stream.set("SPIMUL", "3");
    // Variable names are matched without regard to case.
    EXPECT_EQ(stream.get("spimul"), "3");

    EXPECT_FALSE(stream.xap_stopped());
    // The 3 is the SPIMUL value the stream was given above, so this sets the state of the
    // processor that xap_stopped() asks about.
    EXPECT_EQ(emulator_->Control("xap tovik00 3 stopped"), "ok");
    EXPECT_TRUE(stream.xap_stopped());

    stream.hvcmd_init(1, 2);
    EXPECT_EQ(stream.hvcmd({7, 8}, false).size(), 2u);
    stream.command("SPISLOWER");
    EXPECT_EQ(stream.delay(), 6u);  // 4 + 4/4 + 1
  }
  EXPECT_EQ(spifns_count_streams(), 0);
}

TEST_F(CxxLayer, BatchRunsAsOneSequence) {
  // No port is given here; the batch's first entry selects the adapter, so it has to come before
  // the transfers.
  Stream stream;
  std::uint16_t first[2] = {};
  std::uint16_t second[600] = {};
  Batch batch = stream.batch();
  batch.set("SPIPORT", "0")
      .write(0x100, {5, 6, 7})
      .write(0x4000, std::vector<std::uint16_t>(600, 0x5A5A))
      .read(0x101, first, 2)
      .read(0x4000, second, 600);
  EXPECT_EQ(batch.size(), 5u);
  // Drops earlier lines so that the count below covers run() alone.
  emulator_->ClearLog();
  batch.run();
  // The read begins at 0x101, one past the 5 written at 0x100, which also shows that the entries
  // ran in order.
  EXPECT_EQ(first[0], 6);
  EXPECT_EQ(first[1], 7);
  EXPECT_EQ(second[0], 0x5A5A);
  EXPECT_EQ(second[599], 0x5A5A);
  // Select (version query) and the packed transfers: a handful of
  // exchanges, not one per piece or per entry.
  std::size_t requests = 0;
  // Each exchange logs a request with " > " and a reply with " < "; counting requests alone counts
  // an exchange once.
  for (const std::string& line : emulator_->LogLines())
    requests += line.find(" > ") != std::string::npos;
  EXPECT_LE(requests, 6u);
}

// The figures docs/hosts.md gives for batching.
TEST_F(CxxLayer, OneSequenceOfManyEntriesTakesFewExchanges) {
  // Selects the adapter now, keeping the exchanges of the selection out of the differences below.
  Stream stream(0);
  std::vector<std::uint16_t> words(4 * 100);
  const auto exchanges = [&] { return emulator_->Stats("tovik00").exchanges; };

  auto before = exchanges();
  // Four words are read out of every 16, so neighbouring entries leave a gap of 12 words and do
  // not form one continuous range.
  for (std::uint32_t i = 0; i < 100; ++i) stream.read(16 * i, &words[4 * i], 4);
  EXPECT_EQ(exchanges() - before, 100u);

  Batch batch = stream.batch();
  // The batch stores its results through these pointers when it runs, so words must keep its size
  // and place until then.
  for (std::uint32_t i = 0; i < 100; ++i) batch.read(16 * i, &words[4 * i], 4);
  before = exchanges();
  batch.run();
  EXPECT_EQ(exchanges() - before, 2u);

  before = exchanges();
  EXPECT_EQ(stream.read(0, 65535).size(), 65535u);  // the most one entry may move
  // 65535 words in 130 exchanges is a little over 504 words in each on average.
  EXPECT_EQ(exchanges() - before, 130u);
}

TEST_F(CxxLayer, MovedStreamsCloseOnceAndKeepTheirDebugSink) {
  std::vector<std::string> texts;
  Stream first(0);
  first.on_debug([&](const char* text) { texts.emplace_back(text); });
  Stream second(std::move(first));
  // The moved-from object holds a handle that names no stream, so its destructor cannot close the
  // stream that second now owns.
  EXPECT_EQ(first.handle(), 2147483647);
  EXPECT_EQ(spifns_count_streams(), 1);
  second.set_delay(9);
  EXPECT_FALSE(texts.empty());
  const std::size_t seen = texts.size();
  // An empty function turns delivery off; the next delay change must add no text.
  second.on_debug({});
  second.set_delay(10);
  EXPECT_EQ(texts.size(), seen);

  Stream third(1);
  third = std::move(second);  // closes the stream on port 1
  EXPECT_EQ(spifns_count_streams(), 1);
  // Id 1000 is the adapter on port 0, so third now holds the stream that first opened.
  EXPECT_EQ(third.device_id(), "tovik1000");
}

TEST_F(CxxLayer, PortsListsThePresentAdaptersWithoutLeavingAStream) {
  const std::vector<Port> found = ports();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].number, 0);
  EXPECT_EQ(found[0].name, "USB SPI (1000)");
  EXPECT_EQ(found[1].name, "USB SPI (2000)");
  // Whatever stream the listing needed is closed again before ports() returns.
  EXPECT_EQ(spifns_count_streams(), 0);
}

// Each failure, and the Error it becomes.
struct Failure {
  const char* what;
  int code;
  // The failing address for the address and read failures, 0 for the others.
  unsigned value;
  const char* message_start;
  // Receives the emulator so that it can break the adapter between opening the stream and the
  // failing call.
  std::function<void(::tovik::emu::Emulator&)> call;
};

TEST_F(CxxLayer, EveryFailureBecomesAnErrorFromTheLastError) {
  const std::vector<Failure> failures = {
      {"no such port", SPIFNS_ERR_NOT_FOUND, 0, "Couldn't find device with id (9)",
       [](auto&) { Stream stream(9); }},
      {"address", SPIFNS_ERR_INVALID_ADDRESS, 0x10000, "Invalid address",
       [](auto&) { Stream(0).read(0x10000, 1); }},
      {"too long", SPIFNS_ERR_TOO_LONG, 0, "Read or write too long",
       [](auto&) { Stream(0).write(0, std::vector<std::uint16_t>(0x10000)); }},
      {"failed read", SPIFNS_ERR_DEVICE_FAILED, 0x300, "Read failed on USB-SPI",
       [](auto& emu) {
         Stream stream(0);
         emu.Control("fail-read tovik00 0x300");
         stream.read(0x300, 4);
       }},
      {"unplugged", SPIFNS_ERR_DRIVER_OPEN, 0, "",
       [](auto& emu) {
         Stream stream(0);
         // Unplugged only after the stream is open; otherwise the constructor would throw and the
         // read would not be reached.
         emu.Control("unplug tovik00");
         stream.read(0, 1);
       }},
      {"delay read unplugged", SPIFNS_ERR_DRIVER_OPEN, 0, "",
       [](auto& emu) {
         Stream stream(0);
         emu.Control("unplug tovik00");
         stream.delay();
       }},
      {"command unplugged", SPIFNS_ERR_DRIVER_OPEN, 0, "",
       [](auto& emu) {
         Stream stream(0);
         emu.Control("unplug tovik00");
         stream.command("DFU");
       }},
      {"xap answer", SPIFNS_ERR_DEVICE_FAILED, 0, "xap_stopped failed on USB-SPI device",
       [](auto& emu) {
         Stream stream(0);
         emu.Control("bad-echo tovik00 on");
         stream.xap_stopped();
       }},
      {"old firmware", SPIFNS_ERR_FIRMWARE_TOO_OLD, 0, "Unable to initialise HVCMDs",
       [](auto&) { Stream(1).hvcmd_init(1, 2); }},
      {"hvcmd too long", SPIFNS_ERR_FAILED, 0, "HVCMD too long",
       [](auto&) { Stream(0).hvcmd(std::vector<std::uint16_t>(509)); }},
      {"no port", SPIFNS_ERR_FAILED, 0, "Device ID unavailable when port not open",
       [](auto&) { Stream().device_id(); }},
      {"batch", SPIFNS_ERR_NO_DEVICE_SELECTED, 0, "Cannot Set Delays with no device selected",
       [](auto&) {
         Stream stream;
         // Setting the delay is only queued by set(); run() is what throws.
         stream.batch().set("SPI_DELAY", "3").run();
       }},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    // One emulator serves all the cases, so faults set by an earlier case are undone before the
    // next.
    emulator_->Control("replug tovik00");
    emulator_->Control("bad-echo tovik00 off");
    emulator_->Control("fail-read tovik00 off");
    try {
      failure.call(*emulator_);
      ADD_FAILURE() << "no Error thrown";
    } catch (const Error& error) {
      // Unwinding has already destroyed the case's Stream, and closing a stream clears the last
      // error. These checks pass only if the Error took its own copy when it was thrown.
      EXPECT_EQ(error.code(), failure.code);
      EXPECT_EQ(error.value(), failure.value);
      EXPECT_EQ(error.message().rfind(failure.message_start, 0), 0u) << error.message();
      EXPECT_STREQ(error.name(), spifns_error_name(failure.code));
      EXPECT_NE(std::string(error.what()).find(error.message()), std::string::npos);
      // The text of what() leads with the code, for example "[265] " for an invalid address.
      EXPECT_EQ(std::string(error.what()).rfind("[" + std::to_string(failure.code) + "] ", 0), 0u);
    }
    EXPECT_EQ(spifns_count_streams(), 0);
  }
}

TEST(CxxLayerError, WithoutARecordSaysSoInsteadOfLookingLikeSuccess) {
  spifns_clear_last_error();
  const Error error = Error::FromLast("read");
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(error.message(), "read failed without recording an error");
  // The library has no name for code 0 and returns null; name() gives a usable string instead.
  EXPECT_STREQ(error.name(), "unknown");
}

}  // namespace
}  // namespace lodera::test
