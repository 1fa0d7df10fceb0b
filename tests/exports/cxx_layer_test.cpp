// The header-only C++ layer over liblodera.so: its streams, batches and
// helpers against the emulated adapter, and every failure arriving as a
// lodera::Error that carries the last error of the call that failed.
#include <lodera/lodera.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

// Starts a test with two emulated adapters: tovik00 on port 0 with id 1000, and one on port 1 with
// id 2000 and firmware 0x0104, which hvcmd_init refuses as too old. Tests drive the layer under
// test through Stream and Batch, and look behind it through emulator_: Control plants faults or
// peeks at memory, Stats counts exchanges.
class CxxLayer : public ::testing::Test {
 protected:
  TestEnvironment env_;
  // Declared after env_ because its initializer uses env_; members are destroyed in reverse order,
  // so the emulator also goes before the environment it was started in.
  std::unique_ptr<::tovik::emu::Emulator> emulator_ =
      StartEmulator(env_, {"id=1000", "id=2000,fw=0x0104"});
};

TEST_F(CxxLayer, StreamReadsWritesAndSetsVariables) {
  {
    // The inner block makes the destructor close the stream, so the count after the block can be
    // checked for 0.
    Stream stream(0);
    EXPECT_EQ(spifns_count_streams(), 1);
    EXPECT_EQ(stream.device_id(), "tovik1000");
    EXPECT_EQ(stream.get("TOVIKVERSION"), "0200");

    const std::vector<std::uint16_t> words = {0x1234, 0xABCD, 0x0001};
    stream.write(0x2000, words);
    EXPECT_EQ(stream.read(0x2000, 3), words);
    std::uint16_t into[2] = {};
    // Starts one word into the block written above, so the two words are the second and third of
    // the three.
    stream.read(0x2001, into, 2);
    EXPECT_EQ(into[0], 0xABCD);
    EXPECT_EQ(into[1], 0x0001);
    EXPECT_EQ(emulator_->Control("peek tovik00 0 0x2000 3"), "1234 ABCD 0001");

    // Asked for 500, the stream settles on delay 12: 126 * 12 + 434 = 1946, and 1000000 / 1946 is
    // about 513.87. The return value is the clock reached, not the one asked for.
    EXPECT_NEAR(stream.set_clock(500), 1000000.0 / (126 * 12 + 434), 1e-6);  // six decimals
    EXPECT_EQ(stream.delay(), 12u);
    stream.set_delay(4);
    // The same formula for delay 4: 126 * 4 + 434 = 938, and 1000000 / 938 = 1066.098081.
    EXPECT_EQ(stream.get("SPICLOCK"), "1066.098081");
    stream.set("SPIMUL", "3");
    // Set as SPIMUL and read back as spimul: variable names ignore case.
    EXPECT_EQ(stream.get("spimul"), "3");

    EXPECT_FALSE(stream.xap_stopped());
    // The 3 matches the SPIMUL value set just above; the earlier peek, made before that, looked at
    // 0.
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
  // No port is given, so the stream has no adapter yet; the SPIPORT entry that opens the batch
  // selects it as part of the sequence.
  Stream stream;
  std::uint16_t first[2] = {};
  std::uint16_t second[600] = {};
  Batch batch = stream.batch();
  // The read entries keep the pointers they are given and fill them only in run(), so first and
  // second must outlive it. Reading from 0x101 skips the 5 written at 0x100 and yields 6 and 7.
  batch.set("SPIPORT", "0")
      .write(0x100, {5, 6, 7})
      .write(0x4000, std::vector<std::uint16_t>(600, 0x5A5A))
      .read(0x101, first, 2)
      .read(0x4000, second, 600);
  EXPECT_EQ(batch.size(), 5u);
  // Drops what was logged before, so that the count below covers run() alone.
  emulator_->ClearLog();
  batch.run();
  EXPECT_EQ(first[0], 6);
  EXPECT_EQ(first[1], 7);
  EXPECT_EQ(second[0], 0x5A5A);
  EXPECT_EQ(second[599], 0x5A5A);
  // Select (version query) and the packed transfers: a handful of
  // exchanges, not one per piece or per entry.
  std::size_t requests = 0;
  // An exchange logs a request line with " > " and a reply line with " < "; only the requests are
  // counted, the comparison adding 1 or 0.
  for (const std::string& line : emulator_->LogLines())
    requests += line.find(" > ") != std::string::npos;
  EXPECT_LE(requests, 6u);
}

// The figures docs/hosts.md gives for batching.
TEST_F(CxxLayer, OneSequenceOfManyEntriesTakesFewExchanges) {
  Stream stream(0);
  std::vector<std::uint16_t> words(4 * 100);
  // The emulator's figure is a running total, so costs are taken as differences between two calls.
  const auto exchanges = [&] { return emulator_->Stats("tovik00").exchanges; };

  auto before = exchanges();
  // A hundred separate reads of 4 words, 16 addresses apart, each packed into its own
  // quarter-hundredth of the buffer: read i fills words 4 * i to 4 * i + 3.
  for (std::uint32_t i = 0; i < 100; ++i) stream.read(16 * i, &words[4 * i], 4);
  EXPECT_EQ(exchanges() - before, 100u);

  Batch batch = stream.batch();
  for (std::uint32_t i = 0; i < 100; ++i) batch.read(16 * i, &words[4 * i], 4);
  before = exchanges();
  batch.run();
  // The same hundred reads that took 100 exchanges one by one now share 2.
  EXPECT_EQ(exchanges() - before, 2u);

  before = exchanges();
  EXPECT_EQ(stream.read(0, 65535).size(), 65535u);  // the most one entry may move
  // 65535 words in 130 exchanges is about 504 words per exchange.
  EXPECT_EQ(exchanges() - before, 130u);
}

TEST_F(CxxLayer, MovedStreamsCloseOnceAndKeepTheirDebugSink) {
  // Declared before the streams so that it outlives them, as the sink holds a reference to it.
  std::vector<std::string> texts;
  Stream first(0);
  first.on_debug([&](const char* text) { texts.emplace_back(text); });
  // The move passes the open handle on instead of opening another, so the count stays 1 and the
  // emptied first has nothing to close.
  Stream second(std::move(first));
  EXPECT_EQ(first.handle(), 2147483647);
  EXPECT_EQ(spifns_count_streams(), 1);
  // The sink was given to first, yet must hear what second does.
  second.set_delay(9);
  EXPECT_FALSE(texts.empty());
  const std::size_t seen = texts.size();
  // An empty function takes the sink away; the next set_delay must then leave texts as it was.
  second.on_debug({});
  second.set_delay(10);
  EXPECT_EQ(texts.size(), seen);

  Stream third(1);
  // Without that close the count below would be 2. The device id shows that third now drives port
  // 0.
  third = std::move(second);  // closes the stream on port 1
  EXPECT_EQ(spifns_count_streams(), 1);
  EXPECT_EQ(third.device_id(), "tovik1000");
}

TEST_F(CxxLayer, PortsListsThePresentAdaptersWithoutLeavingAStream) {
  const std::vector<Port> found = ports();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].number, 0);
  EXPECT_EQ(found[0].name, "USB SPI (1000)");
  EXPECT_EQ(found[0].id, 1000u);
  EXPECT_EQ(found[1].name, "USB SPI (2000)");
  EXPECT_EQ(found[1].id, 2000u);
  EXPECT_EQ(count_streams(), 0);
  // The id selects the same adapter as the port number.
  EXPECT_EQ(Stream(static_cast<int>(*found[1].id)).device_id(), "tovik2000");
}

// An adapter whose id is below the first adapter id is named by its port
// number, which is no id.
TEST(CxxLayerPorts, AnAdapterWithoutAnIdHasNone) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=3"});
  const std::vector<Port> found = ports();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "USB SPI (0)");
  EXPECT_FALSE(found[0].id.has_value());
}

// Each failure, and the Error it becomes.
struct Failure {
  const char* what;
  int code;
  unsigned value;
  // Compared as a prefix of the message, so a row need not spell out what follows.
  const char* message_start;
  std::function<void(::tovik::emu::Emulator&)> call;
};

TEST_F(CxxLayer, EveryFailureBecomesAnErrorFromTheLastError) {
  // The rows make their streams inside call, so that unwinding closes them and the stream count
  // can be checked after each one.
  const std::vector<Failure> failures = {
      {"no such port", SPIFNS_ERR_NOT_FOUND, 0, "Couldn't find device with id (9)",
       [](auto&) { Stream stream(9); }},
      {"address", SPIFNS_ERR_INVALID_ADDRESS, 0x10000, "Invalid address",
       [](auto&) { (void)Stream(0).read(0x10000, 1); }},
      {"address past the end, many words", SPIFNS_ERR_INVALID_ADDRESS, 0x10000, "Invalid address",
       [](auto&) { Stream(0).write(0x10000, std::vector<std::uint16_t>(0x10000), Wrap::allow); }},
      {"failed read", SPIFNS_ERR_DEVICE_FAILED, 0x300, "Read failed on USB-SPI",
       [](auto& emu) {
         // The stream is opened before the fault is planted, so that the read is what fails and
         // not the constructor. The same order is used in the rows below that unplug the adapter
         // or spoil its echo.
         Stream stream(0);
         // The address made to fail, 0x300, is also the value the Error is expected to carry.
         emu.Control("fail-read tovik00 0x300");
         (void)stream.read(0x300, 4);
       }},
      {"unplugged", SPIFNS_ERR_DRIVER_OPEN, 0, "",
       [](auto& emu) {
         Stream stream(0);
         emu.Control("unplug tovik00");
         (void)stream.read(0, 1);
       }},
      {"delay read unplugged", SPIFNS_ERR_DRIVER_OPEN, 0, "",
       [](auto& emu) {
         Stream stream(0);
         emu.Control("unplug tovik00");
         (void)stream.delay();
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
         (void)stream.xap_stopped();
       }},
      {"old firmware", SPIFNS_ERR_FIRMWARE_TOO_OLD, 0, "Unable to initialise HVCMDs",
       [](auto&) { Stream(1).hvcmd_init(1, 2); }},
      {"hvcmd too long", SPIFNS_ERR_FAILED, 0, "HVCMD too long",
       [](auto&) { (void)Stream(0).hvcmd(std::vector<std::uint16_t>(509)); }},
      {"no port", SPIFNS_ERR_FAILED, 0, "Device ID unavailable when port not open",
       [](auto&) { (void)Stream().device_id(); }},
      {"batch", SPIFNS_ERR_NO_DEVICE_SELECTED, 0, "Cannot Set Delays with no device selected",
       [](auto&) {
         // No port was selected, so the delay has no adapter to apply to; the failure shows up in
         // run(), not when the entry is added.
         Stream stream;
         stream.batch().set("SPI_DELAY", "3").run();
       }},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    // One emulator serves the whole table, so faults left by the row before are undone first;
    // otherwise a row would fail for its predecessor's reason.
    emulator_->Control("replug tovik00");
    emulator_->Control("bad-echo tovik00 off");
    emulator_->Control("fail-read tovik00 off");
    try {
      failure.call(*emulator_);
      ADD_FAILURE() << "no Error thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.code().value(), failure.code);
      EXPECT_EQ(error.code(), static_cast<spifns_error>(failure.code));
      EXPECT_EQ(error.code().category().name(), std::string("lodera"));
      EXPECT_EQ(error.code().message(), spifns_error_name(failure.code));
      EXPECT_EQ(error.value(), failure.value);
      // rfind with position 0 can match only at the start, which makes it a prefix test; the same
      // idiom is used throughout.
      EXPECT_EQ(error.message().rfind(failure.message_start, 0), 0u) << error.message();
      EXPECT_STREQ(error.name(), spifns_error_name(failure.code));
      const std::string what = error.what();
      // what() puts the code in brackets before the message, which message() does not.
      EXPECT_EQ(what.rfind("[" + std::to_string(failure.code) + "] " + failure.message_start, 0),
                0u)
          << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
    // The exception has left call by now, so a stream still counted here would be one the failure
    // leaked.
    EXPECT_EQ(spifns_count_streams(), 0);
  }
}

TEST(CxxLayerError, WithoutARecordSaysSoInsteadOfLookingLikeSuccess) {
  // Empties the library's last-error record, so that FromLast finds nothing to report.
  spifns_clear_last_error();
  const Error error = Error::FromLast("read");
  // A code of 0 reads as success in a std::error_code, so here only the message and the name tell
  // that the call failed.
  EXPECT_EQ(error.code().value(), 0);
  EXPECT_EQ(error.message(), "read failed without recording an error");
  EXPECT_STREQ(error.name(), "unknown");
}

// The library's messages join their parts with line breaks; what() is one
// line, as Python's str() of the same error, and message() stays as recorded.
TEST(CxxLayerError, WhatIsOneLineAndCopiesShareTheRecord) {
  // Traced through what(): the line break before the colon vanishes, "  ,  again" becomes ",
  // again", the final break is dropped, and 0x2A is appended as "(value 0x2a)".
  const Error error(SPIFNS_ERR_DRIVER_IO, 0x2A, "Connection reset\n: Driver IO failed  ,  again\n");
  EXPECT_STREQ(error.what(), "[516] Connection reset: Driver IO failed, again (value 0x2a)");
  EXPECT_EQ(error.message(), "Connection reset\n: Driver IO failed  ,  again\n");
  const Error copy = error;
  // what() returns a pointer, so this compares addresses: the copy shares the text rather than
  // holding its own.
  EXPECT_EQ(copy.what(), error.what());
  // Seen through its base class, the error still compares with the library's codes.
  const std::system_error& general = copy;
  EXPECT_EQ(general.code(), SPIFNS_ERR_DRIVER_IO);
  EXPECT_NE(general.code(), SPIFNS_ERR_DRIVER_OPEN);
}

// ---------------------------------------------------------------------------
// A debug sink that throws: the exception leaves the library's call on the
// host's side and comes out of the layer's member unchanged, its type kept,
// std::exception or not; the stream stays usable.

struct NotAStdException {
  std::string text;
};

// First checks one throw in detail, that it arrives intact and silences the rest of the call; then
// checks that several kinds of call let a sink's exception through. With full set, it expects
// SPIDEBUG_FULL to be in the environment already.
void CheckThrowingSinks(bool full) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  Stream stream(0);
  int thrown = 0;
  int after = 0;
  // Full debug sends "[OUT]" texts from the destructor of a trace scope,
  // which would end the program if an exception crossed it.
  const std::string trigger = full ? "[OUT]" : "";
  stream.on_debug([&](const char* text) {
    // Adds 0 until the first throw and at least 1 for each text after it, so after stays 0 only if
    // the sink is not called again.
    after += thrown;
    if (std::string(text).rfind(trigger, 0) == 0) {
      ++thrown;
      throw NotAStdException{text};
    }
  });
  try {
    // Changing the delay sends debug texts, which is what brings the sink into play.
    stream.set_delay(9);
    ADD_FAILURE() << "the sink's exception was lost";
  } catch (const NotAStdException& exception) {
    EXPECT_EQ(exception.text.rfind(trigger, 0), 0u) << exception.text;
  }
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(after, 0) << "the texts after the throw were still sent";

  // A type of its own: had the layer rethrown it as a plain std::runtime_error, EXPECT_THROW would
  // not match.
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  stream.on_debug([](const char*) { throw Refused("sink refused"); });
  // Different ways into the library: a member call, a batch and a command. They run on one stream,
  // so each also shows that the throw before it did no lasting harm.
  std::vector<std::function<void()>> calls_that_send_texts = {
      [&] { stream.set_delay(10); },
      [&] { stream.batch().set("SPI_DELAY", "11").run(); },
      [&] { stream.command("SPISLOWER"); },
  };
  // Reading a cached variable sends texts only under full debug.
  if (full) calls_that_send_texts.push_back([&] { (void)stream.get("SPI_DELAY"); });
  for (std::size_t i = 0; i < calls_that_send_texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(calls_that_send_texts[i](), Refused);
  }
  // With the sink gone the stream must work normally, although calls on it were cut short above.
  stream.on_debug({});
  EXPECT_NO_THROW(stream.set_delay(12));
  EXPECT_EQ(stream.delay(), 12u);
}

TEST(CxxLayerDebugSink, ThrowingSinkReachesTheCaller) {
  CheckThrowingSinks(false);
}

TEST(CxxLayerDebugSink, ThrowingSinkUnderFullDebugReachesTheCaller) {
  ::setenv("SPIDEBUG_FULL", "on", 1);
  // The variable is set before the check starts and removed afterwards, so later tests in this
  // process do not run with full debug.
  InFreshProcess([] { CheckThrowingSinks(true); });
  ::unsetenv("SPIDEBUG_FULL");
}

// ---------------------------------------------------------------------------
// Transfers that would run past the last word are refused before anything is
// sent unless the caller asks for the wrap; transfers longer than one entry
// carries are split into whole pieces, costing what one entry would.

TEST_F(CxxLayer, RunningPastTheLastWordNeedsAnExplicitWrap) {
  Stream stream(0);
  const auto exchanges = [&] { return emulator_->Stats("tovik00").exchanges; };
  // Distinct values in the last word and the first, so a wrapped read shows that it went from one
  // to the other.
  emulator_->Control("poke tovik00 0 0xFFFF 0x1111");
  emulator_->Control("poke tovik00 0 0 0x2222");
  std::uint16_t words[2] = {};
  // Shared by the two batch rows below, and must still be empty after them.
  Batch batch = stream.batch();

  struct Refusal {
    const char* what;
    std::function<void()> call;
  };
  // Each row ends exactly one word too far: 0xFFFF + 2, 0xFFFE + 3 and 1 + 0x10000 all give
  // 0x10001, where 0x10000 is the most allowed.
  const std::vector<Refusal> refusals = {
      {"read", [&] { (void)stream.read(0xFFFF, 2); }},
      {"read into", [&] { stream.read(0xFFFE, words, 3); }},
      {"write", [&] { stream.write(0xFFFF, {1, 2}); }},
      {"write 65536 words from 1", [&] { stream.write(1, std::vector<std::uint16_t>(0x10000)); }},
      {"batch read", [&] { batch.read(0xFFFF, words, 2); }},
      {"batch write", [&] { batch.write(0xFFFF, {1, 2}); }},
  };
  // Taken once the stream is open, so that only the refused calls could change it.
  const auto before = exchanges();
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    try {
      refusal.call();
      ADD_FAILURE() << "not refused";
    } catch (const std::out_of_range& error) {
      EXPECT_NE(std::string(error.what()).find("Wrap::allow"), std::string::npos) << error.what();
    }
  }
  // Batches refuse when the entry is added, not in run(), and keep nothing of it.
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(exchanges(), before);
  // The refused writes did not store even the word that would have fitted.
  EXPECT_EQ(emulator_->Control("peek tovik00 0 0xFFFF 1"), "1111");

  // Asked for, the words go on at 0; up to the last word needs nothing.
  EXPECT_EQ(stream.read(0xFFFF, 2, Wrap::allow), (std::vector<std::uint16_t>{0x1111, 0x2222}));
  // 0xAAAA goes to 0xFFFF and 0xBBBB to 0.
  stream.write(0xFFFF, {0xAAAA, 0xBBBB}, Wrap::allow);
  EXPECT_EQ(emulator_->Control("peek tovik00 0 0 1"), "BBBB");
  // 0xFFFE + 2 is exactly 0x10000, so this ends on the last word and needs no wrap. The 0 is a
  // word nothing has written.
  EXPECT_EQ(stream.read(0xFFFE, 2), (std::vector<std::uint16_t>{0, 0xAAAA}));
  // The batch that refused entries before is still usable; its second word comes from address 0.
  batch.read(0xFFFF, words, 2, Wrap::allow).run();
  EXPECT_EQ(words[1], 0xBBBB);
}

TEST_F(CxxLayer, TransfersLongerThanOneEntryAreSplitIntoWholePieces) {
  Stream stream(0);
  const auto exchanges = [&] { return emulator_->Stats("tovik00").exchanges; };
  std::vector<std::uint16_t> image(0x10000);
  // Since 7 is odd, the 65536 values are all different even after cutting to 16 bits, so a piece
  // put at the wrong address would show.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint16_t>(i * 7 + 1);

  // The whole chip, one word more than an entry carries, costs what the
  // longest entry costs: its pieces are as many.
  const auto cost = [&](auto transfer) {
    const auto before = exchanges();
    transfer();
    return exchanges() - before;
  };
  // All but the last word: 65535, the most one entry may move.
  const std::vector<std::uint16_t> longest(image.begin(), image.end() - 1);
  // Without this write those bits would be charged to the one-entry figure, and the comparison
  // with the full image would be off.
  stream.write(0, {0});  // the first write also sends the command bits
  const auto one_entry_write = cost([&] { stream.write(0, longest); });
  EXPECT_EQ(cost([&] { stream.write(0, image); }), one_entry_write);
  EXPECT_EQ(emulator_->Control("peek tovik00 0 0xFFFF 1"), "FFFA");  // 0xFFFF * 7 + 1
  const auto one_entry_read = cost([&] { (void)stream.read(0, 0xFFFF); });
  EXPECT_EQ(cost([&] { EXPECT_EQ(stream.read(0, 0x10000), image); }), one_entry_read);

  // Wrapped and split: 65536 words from 0x8000 are the chip rotated.
  const std::vector<std::uint16_t> rotated = stream.read(0x8000, 0x10000, Wrap::allow);
  // Must hold before the fixed indexes below are read.
  ASSERT_EQ(rotated.size(), image.size());
  EXPECT_EQ(rotated[0], image[0x8000]);
  EXPECT_EQ(rotated[0x7FFF], image[0xFFFF]);
  // 0x8000 + 0x8000 is 0x10000, which wraps to address 0; the line above checks the last word
  // before the wrap.
  EXPECT_EQ(rotated[0x8000], image[0]);
  EXPECT_EQ(rotated[0xFFFF], image[0x7FFF]);

  Batch batch = stream.batch();
  batch.write(0, std::vector<std::uint16_t>(0x10000, 0x5A5A));
  // One call, two entries: 65536 words are one more than an entry holds, and size() counts the
  // pieces.
  EXPECT_EQ(batch.size(), 2u);
  batch.run();
  // The last word belongs to the second piece, so this shows that both ran.
  EXPECT_EQ(emulator_->Control("peek tovik00 0 0xFFFF 1"), "5A5A");
}

// ---------------------------------------------------------------------------
// Ownership: close, adopt and release; a batch follows its stream through
// moves and fails cleanly once the stream is closed; the library's tables.

TEST_F(CxxLayer, StreamsCloseAdoptAndReleaseHandles) {
  Stream stream(0);
  EXPECT_TRUE(stream.is_open());
  // Closing resets the handle to SPIFNS_NO_STREAM, which is how a second close has nothing left to
  // do.
  stream.close();
  EXPECT_FALSE(stream.is_open());
  EXPECT_EQ(stream.handle(), SPIFNS_NO_STREAM);
  EXPECT_EQ(count_streams(), 0);
  stream.close();  // again: nothing
  EXPECT_THROW((void)stream.get("SPIPORT"), Error);

  int raw = SPIFNS_NO_STREAM;
  ASSERT_EQ(spifns_stream_init(&raw), 0);
  {
    // Adopting takes over ownership: the handle made through the C interface is closed when
    // adopted goes out of scope.
    Stream adopted = Stream::adopt(raw);
    EXPECT_EQ(adopted.handle(), raw);
    adopted.select(0);
    EXPECT_EQ(adopted.device_id(), "tovik1000");
  }
  EXPECT_EQ(count_streams(), 0) << "the adopted handle was not closed";

  std::vector<std::string> texts;
  int kept = SPIFNS_NO_STREAM;
  {
    Stream owner(0);
    owner.on_debug([&](const char* text) { texts.emplace_back(text); });
    // Releasing gives the handle up unclosed, leaves owner empty and detaches the sink, so owner's
    // destructor touches neither.
    kept = owner.release();
    EXPECT_FALSE(owner.is_open());
    EXPECT_EQ(owner.release(), SPIFNS_NO_STREAM);
  }
  EXPECT_EQ(count_streams(), 1) << "a released handle was closed";
  // Forgets the texts sent while owner held the stream; what arrives from here on would come from
  // the released handle.
  texts.clear();
  SpiAction set = {};
  set.type = SPIACTION_SETVAR;
  set.name = "SPI_DELAY";
  set.value = "7";
  // Sets the delay through the C interface, as a change that would send texts if a sink were still
  // attached.
  EXPECT_EQ(spifns_stream_sequence(kept, &set, 1), 0);
  EXPECT_TRUE(texts.empty()) << "the released stream still calls the sink";
  // After release() closing is the caller's job; left open, the stream would upset later counts in
  // this process.
  spifns_stream_close(kept);
}

TEST_F(CxxLayer, BatchFollowsItsStreamAndCanBeCleared) {
  std::uint16_t word = 0;
  // Optional, so that the stream can be destroyed with reset() while the batch lives on.
  std::optional<Stream> moved;
  Batch batch = [&] {
    Stream stream(0);
    Batch made = stream.batch();
    made.write(0x10, {0x4242}).read(0x10, &word, 1);
    // The stream the batch was made from is a local about to be destroyed; moving it out keeps the
    // connection open, and the batch must find it at its new place.
    moved.emplace(std::move(stream));
    return made;
  }();
  batch.run();  // on the stream, now in `moved`
  EXPECT_EQ(word, 0x4242);

  // Clearing drops the entries but not the tie to the stream, so the batch can be filled and run
  // again.
  batch.clear();
  EXPECT_EQ(batch.size(), 0u);
  batch.set("SPIMUL", "2");
  batch.run();
  EXPECT_EQ(moved->get("SPIMUL"), "2");

  // Destroys the stream and closes its handle; the batch must then report an invalid stream
  // instead of using the old handle.
  moved.reset();
  try {
    batch.run();
    ADD_FAILURE() << "ran on a closed stream";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), SPIFNS_ERR_INVALID_STREAM);
  }
}

TEST(CxxLayerTables, VersionsAndVariables) {
  const Version version = get_version();
  // The version reported at run time is checked against the constants this test was compiled with.
  EXPECT_EQ(version.interface_version, SPIFNS_INTERFACE_VERSION);
  EXPECT_STREQ(version.release, LODERA_VERSION_STRING);

  const std::vector<Variable> rows = variables();
  const SpiVarInfo* list = nullptr;
  int count = 0;
  spifns_getvarlist(&list, &count);
  // Asserted, not just expected, because the loop uses the index of one table in the other.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(rows[0].name, "SPIPORT");
  EXPECT_EQ(rows[0].flags, 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, list[i].varname);
    EXPECT_EQ(rows[i].default_value, list[i].vardefault);
  }
}

}  // namespace
}  // namespace lodera::test
