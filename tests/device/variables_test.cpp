// Stream variables: the clock arithmetic as the adapter receives it, the
// delay cache, SPIMUL, the mode, and the texts read back.
#include "device_fixture.h"
// (keep first)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/tovik.h"
#include "device/variables.h"

namespace lodera::test {
namespace {

// Drives stream variables by name through Tovik_Stream_SetVar and Tovik_Stream_GetVar, then checks
// three places where the effect shows: the request bytes the emulated adapter received, the log
// messages and the last error. The fixture selects one adapter per test, and the tests steer the
// stream's delay cache by hand, because a cached delay decides whether a request goes out at all.
// Requests() and log_ accumulate, so a test clears them before the step it measures. The last test
// needs no adapter and checks the name lookup, number parsers and clock formula directly.
constexpr const char* kGetDelay = "03 00 04 00 00 05 00";

// The request that sets `delay` on the adapter.
std::string SetDelayRequest(unsigned delay) {
  char text[40];
  // The lengths go low byte first, the delay high byte first: 414 is 0x019E and ends the text as
  // "01 9E". A delay above 0xFFFF would print more than two digits for its high part and match no
  // request.
  std::snprintf(text, sizeof text, "05 00 00 00 00 03 00 %02X %02X", delay >> 8, delay & 0xFF);
  return text;
}

// Builds the same five-byte envelope for other opcodes. Despite its name, opcode_high is the first
// of the two opcode bytes on the wire; the second is fixed at 00.
std::string WordRequest(unsigned opcode_high, unsigned word) {
  char text[40];
  std::snprintf(text, sizeof text, "05 00 00 00 00 %02X 00 %02X %02X", opcode_high, word >> 8,
                word & 0xFF);
  return text;
}

class VariablesTest : public DeviceTest {
 protected:
  void SetUp() override {
    // The second adapter gives no firmware value and exists so that a test can switch streams to
    // it by id.
    StartAdapters({"id=1000,fw=0x0109", "id=2000"});
    stream_ = SelectedStream("0");
    // Must come after the selection, so that requests made while selecting do not show up in a
    // test's exact comparison of Requests().
    ClearLog();
  }
  // Forgets the cached delay, so that the next set is sent and the next read
  // asks the adapter.
  void ForgetDelay() { *stream_->delays_cache->Words() = kNotCached; }

  // Has an adapter selected from SetUp on. ForgetDelay dereferences its delays_cache, so it cannot
  // be used on a stream without one.
  StreamPtr stream_;
};

// The expected clocks fit 1000000 / (434 + 126 * delay), with delay 0 fixed at 4000. A request for
// 100 gives (10000 - 434) / 126 = 75.9, rounded to 76, which reads back as 99.900100.
TEST_F(VariablesTest, ClockValuesBecomeDelaysOnTheAdapter) {
  struct Case {
    const char* max_clock;  // null: the limit stays as it is
    const char* clock;
    unsigned delay;
    const char* clock_text;
  };
  // Row order matters, since a limit stays in force for later rows; the null rows run under the
  // default 1070. There 1500 would round to delay 2, but 1457.7 exceeds the limit, so the delay
  // grows to 4. A clock of 2000 or more gives delay 0 regardless of the limit. Delays keep 16
  // bits: 0.12 needs 66134, which becomes 598. With the limit "0.5", stored as 1, delay 7933 is
  // still too fast at 1.000008, hence 7934.
  const Case cases[] = {
      {nullptr, "1000", 4, "1066.098081"}, {nullptr, "1500", 4, "1066.098081"},
      {nullptr, "1999", 4, "1066.098081"}, {nullptr, "0", 4, "1066.098081"},
      {nullptr, "2000", 0, "4000.000000"}, {nullptr, "4000", 0, "4000.000000"},
      {nullptr, "500", 12, "513.874615"},  {nullptr, "100", 76, "99.900100"},
      {nullptr, "19", 414, "19.012130"},   {nullptr, "1", 7933, "1.000008"},
      {nullptr, "0.12", 598, "13.195746"}, {nullptr, "-5", 63946, "0.124106"},
      {nullptr, "nan", 0, "4000.000000"},  {nullptr, "fast", 4, "1066.098081"},
      {"2000", "1500", 2, "1457.725948"},  {"2000", "1000", 4, "1066.098081"},
      {"2000", "2500", 0, "4000.000000"},  {"0.5", "1", 7934, "0.999882"},
      {"0.5", "1000", 7934, "0.999882"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SPICLOCK ") + c.clock + (c.max_clock ? " limit " : "") +
                 (c.max_clock ? c.max_clock : ""));
    if (c.max_clock != nullptr) {
      ASSERT_EQ(Tovik_Stream_SetVar(stream_.get(), "SPIMAXCLOCK", c.max_clock), 0);
    }
    // Neighbouring rows often yield the same delay, and without this the second set would match
    // the cache and send nothing.
    ForgetDelay();
    ClearLog();
    log_.Clear();
    ASSERT_EQ(Tovik_Stream_SetVar(stream_.get(), "spiclock", c.clock), 0)
        << ReadLastError().message;
    EXPECT_EQ(Requests(), std::vector<std::string>{SetDelayRequest(c.delay)});
    EXPECT_EQ(log_.Contains("WARNING: instructed to set Tovik clock too slow. honouring."),
              c.delay >= 414);
    EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPI_DELAY"), std::to_string(c.delay).c_str());
    EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPICLOCK"), c.clock_text);
    EXPECT_EQ(CountRequests(kGetDelay), 0) << "read back from the cache";
    // What the adapter itself holds.
    ForgetDelay();
    // With the cache emptied the read has to go to the adapter, which shows that the value arrived
    // there and not just in the cache. The count of 1 covers the whole row, including the cached
    // reads above.
    EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPI_DELAY"), std::to_string(c.delay).c_str());
    EXPECT_EQ(CountRequests(kGetDelay), 1);
  }
}

// The default reads back as written, "1070", while a set value is reformatted with six decimals.
// Values below 1 and values that are not numbers become 1, and the text is cut at 19 characters,
// as 1e300 shows.
TEST_F(VariablesTest, MaxClockIsStoredAsText) {
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPIMAXCLOCK"), "1070");
  const std::pair<const char*, const char*> cases[] = {
      {"2000", "2000.000000"},
      {"0.5", "1.000000"},
      {"abc", "1.000000"},
      {"nan", "1.000000"},
      {"1e300", "1000000000000000052"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Tovik_Stream_SetVar(stream_.get(), "SPIMAXCLOCK", value), 0);
    EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPIMAXCLOCK"), text);
    EXPECT_TRUE(log_.Contains(std::string("Tovik Max Clock ") + text));
  }
  EXPECT_TRUE(Requests().empty()) << "the limit alone changes nothing on the adapter";
}

TEST_F(VariablesTest, DelayEqualToTheCachedOneSendsNothing) {
  ASSERT_EQ(Tovik_Stream_SetVar(stream_.get(), "SPI_DELAY", "20"), 0);
  EXPECT_EQ(Requests(), std::vector<std::string>{SetDelayRequest(20)});
  EXPECT_TRUE(log_.Contains("Tovik Set Delays 20"));
  ClearLog();
  log_.Clear();
  // 0x14 is 20 again: the comparison with the cache is by number, not by text.
  EXPECT_EQ(Tovik_Stream_SetVar(stream_.get(), "SPI_DELAY", "0x14"), 0);
  EXPECT_TRUE(Requests().empty());
  EXPECT_FALSE(log_.Contains("Tovik Set Delays"));

  // Raw delays keep their low 16 bits; 413 is the last silent one.
  for (const auto& [text, delay] : {std::pair{"65536", 0u}, std::pair{"413", 413u},
                                    std::pair{"0x19E", 414u}, std::pair{"-1", 0xFFFFu}}) {
    SCOPED_TRACE(text);
    ClearLog();
    log_.Clear();
    // No ForgetDelay is needed here, because each value differs from the one cached before it: 20,
    // 0, 413, 414, 65535.
    ASSERT_EQ(Tovik_Stream_SetVar(stream_.get(), "SPI_DELAY", text), 0);
    EXPECT_EQ(Requests(), std::vector<std::string>{SetDelayRequest(delay)});
    EXPECT_EQ(log_.Contains("WARNING: instructed to set Tovik clock too slow"), delay >= 414);
  }
}

// The first read fills the cache and the second is answered from it, hence a single request for
// two reads.
TEST_F(VariablesTest, DelayReadsAskTheAdapterOnlyWhenNothingIsCached) {
  ForgetDelay();
  log_.Clear();
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPI_DELAY"), "0");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPI_DELAY"), "0");
  EXPECT_EQ(CountRequests(kGetDelay), 1);
  EXPECT_TRUE(log_.Contains("Tovik Get Delays = 0 (cached)"));

  // A failed read leaves its error and reads as delay 0.
  ForgetDelay();
  // Unplugging works as a failure only because the cache was emptied first; a cached delay would
  // be returned without contacting the adapter.
  Control("unplug tovik00");
  std::uint16_t delay = 77;
  EXPECT_NE(Tovik_Stream_GetDelays(stream_.get(), &delay), 0);
  EXPECT_EQ(delay, 77) << "out is not written on failure";
  EXPECT_EQ(ReadLastError().code, kErrOpenDriver);
  EXPECT_NE(std::string(ReadLastError().message).find(": Unable to get delays"), std::string::npos);
  // The text getter has no way to report the failure, so it shows the clock of delay 0. Only the
  // last error tells this from a real 4000.
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPICLOCK"), "4000.000000");
  EXPECT_TRUE(log_.Contains("Tovik Get Delays command Failed"));

  EXPECT_NE(Tovik_Stream_SetDelays(stream_.get(), 9), 0);
  EXPECT_NE(std::string(ReadLastError().message).find(": Unable to set delays"), std::string::npos);
  EXPECT_TRUE(log_.Contains("Tovik Set Delays 9")) << "reported whatever the outcome";
  // A failed set must not leave 9 in the cache, or a retry with 9 would be taken as already done
  // and never sent.
  EXPECT_EQ(*stream_->delays_cache->Words(), kNotCached);
}

// Accepts -1 to 16, with -1 stored as 0. Text that is not a number also counts as 0, and a leading
// 0 means octal, so "020" is 16.
TEST_F(VariablesTest, SpiMulRangeAndCommand) {
  struct Case {
    const char* value;
    int result;        // 0 or 1
    const char* text;  // SPIMUL read back afterwards
  };
  // Rows build on each other: a refused value leaves the earlier number, so "17" and "-2" still
  // read 16 from "0x10". "4294967296" has to be refused; wrapped to 32 bits it would be 0 and
  // pass.
  const Case cases[] = {
      {"5", 0, "5"},   {"-1", 0, "0"},  {"0x10", 0, "16"}, {"17", 1, "16"},
      {"-2", 1, "16"}, {"abc", 0, "0"}, {"020", 0, "16"},  {"4294967296", 1, "16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ClearLog();
    EXPECT_EQ(Tovik_Stream_SetVar(stream_.get(), "SPIMUL", c.value), c.result);
    EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPIMUL"), c.text);
    if (c.result == 0) {
      EXPECT_EQ(Requests(), std::vector<std::string>{
                                WordRequest(0x0E, static_cast<unsigned>(std::atoi(c.text)))});
    } else {
      EXPECT_EQ(ReadLastError().code, kErrGeneral);
      EXPECT_STREQ(ReadLastError().message, "SPIMUL is out of range (valid value: 0 - 16)");
      EXPECT_TRUE(Requests().empty());
    }
  }
  // A failed command keeps the stored number.
  Control("unplug tovik00");
  // The number is stored before the command is sent, so 3 reads back although the adapter never
  // took it. The delay cache behaves the other way round.
  EXPECT_NE(Tovik_Stream_SetVar(stream_.get(), "SPIMUL", "3"), 0);
  EXPECT_NE(std::string(ReadLastError().message).find(": Unable to set multipled device"),
            std::string::npos);
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPIMUL"), "3");
}

// Only the whole word JTAG, in either case, selects mode word 1; other text, even "JTAG2" or an
// empty string, sends 0 and is not an error.
TEST_F(VariablesTest, ModeResetsTheCachesAndSendsTheModeWord) {
  for (const auto& [mode, word] :
       {std::pair{"JTAG", 1u}, std::pair{"jTaG", 1u}, std::pair{"SPI", 0u}, std::pair{"", 0u},
        std::pair{"JTAG2", 0u}}) {
    SCOPED_TRACE(mode);
    // Fills the delay cache and both command-bits caches with real values, so that the reset by
    // the mode change can be seen.
    ASSERT_EQ(Tovik_Stream_SetDelays(stream_.get(), 30), 0);
    Tovik_Stream_SetCmdBitsCache(stream_.get(), 0x8, false);
    Tovik_Stream_SetCmdBitsCache(stream_.get(), 0x8, true);
    ClearLog();
    ASSERT_EQ(Tovik_Stream_SetVar(stream_.get(), "TOVIKMODE", mode), 0);
    EXPECT_EQ(Requests(), std::vector<std::string>{WordRequest(0x09, word)});
    EXPECT_EQ(*stream_->delays_cache->Words(), kNotCached);
    std::uint16_t bits = 0;
    // True means only that the cache could be read. The caller still has to compare the value with
    // kNotCached.
    EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(stream_.get(), &bits, false));
    EXPECT_EQ(bits, kNotCached);
    EXPECT_TRUE(Tovik_Stream_GetCmdBitsCache(stream_.get(), &bits, true));
    EXPECT_EQ(bits, kNotCached);
  }
  // The mode is not kept for reading: the text is empty even after the sets above.
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "TOVIKMODE"), "");
}

TEST_F(VariablesTest, TextsReadBack) {
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "TOVIKVERSION"), "0109");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "spiport"), "0");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "MUTEXNAME"), "lodera_mutex_0");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPICMDBITS"), "0x0");
  // SPICMDBITS has a single value to show only while the read and write bits agree; once they
  // differ it gives MISMATCH, and the two separate names must be used.
  stream_->read_cmd_bits = 0x8;
  stream_->write_cmd_bits = 0x8;
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPICMDBITS"), "0x8");
  stream_->write_cmd_bits = 0x10;
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPICMDBITS"), "MISMATCH");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPICMDREADBITS"), "0x8");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "SPICMDWRITEBITS"), "0x10");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "NOSUCHVAR"), "");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), nullptr), "");
  EXPECT_TRUE(log_.Contains("pszResult = MISMATCH"));

  // The result texts are the stream's own: a second read overwrites them.
  const char* first = Tovik_Stream_GetVar(stream_.get(), "SPIPORT");
  ASSERT_EQ(Tovik_Stream_SetVar(stream_.get(), "SPIPORT", "2000"), 0);
  // Compares the pointers, not the texts. The buffer behind `first` held "0" and now holds "1", so
  // a caller that needs the old text must copy it before the next read.
  EXPECT_EQ(Tovik_Stream_GetVar(stream_.get(), "SPIPORT"), first);
  // SPIPORT accepts the id 2000 but reads back as the adapter's index, here 1.
  EXPECT_STREQ(first, "1");
  EXPECT_STREQ(Tovik_Stream_GetVar(stream_.get(), "TOVIKVERSION"), "0200");

  // Without a selected adapter the index is -1, and the mutex name is built from it all the same.
  StreamPtr fresh = NewStream();
  EXPECT_STREQ(Tovik_Stream_GetVar(fresh.get(), "SPIPORT"), "-1");
  EXPECT_STREQ(Tovik_Stream_GetVar(fresh.get(), "MUTEXNAME"), "lodera_mutex_-1");
  EXPECT_STREQ(Tovik_Stream_GetVar(fresh.get(), "TOVIKVERSION"), "0000");
}

TEST_F(VariablesTest, SettersRefuseWhatTheyCannotDo) {
  // The loop expects code 0, so an error left from earlier has to be removed first.
  ClearLastError();
  for (const char* name : {"SPICMDBITS", "SPICMDREADBITS", "SPICMDWRITEBITS", "TOVIKVERSION",
                           "MUTEXNAME", "nonsense"}) {
    SCOPED_TRACE(name);
    // Read-only and unknown names are ignored with result 0, so a caller cannot learn from the
    // result that nothing was set.
    EXPECT_EQ(Tovik_Stream_SetVar(stream_.get(), name, "0x8"), 0);
    EXPECT_EQ(ReadLastError().code, 0) << "nothing recorded";
  }
  EXPECT_EQ(stream_->read_cmd_bits, 0) << "the sequence engine sets command bits, not SetVar";
  EXPECT_TRUE(Requests().empty());

  EXPECT_EQ(Tovik_Stream_SetVar(stream_.get(), nullptr, "1"), 1);
  EXPECT_STREQ(ReadLastError().message, "Invalid variable or value");
  EXPECT_EQ(Tovik_Stream_SetVar(stream_.get(), "SPIMUL", nullptr), 1);
  EXPECT_EQ(ReadLastError().code, kErrGeneral);

  StreamPtr fresh = NewStream();
  EXPECT_NE(Tovik_Stream_SetVar(fresh.get(), "SPI_DELAY", "5"), 0);
  EXPECT_EQ(ReadLastError().code, kErrNoDeviceForDelays);
  EXPECT_STREQ(ReadLastError().message, "Cannot Set Delays with no device selected");
  // The null output pointer is harmless here because the missing device is reported before
  // anything is written.
  EXPECT_NE(Tovik_Stream_GetDelays(fresh.get(), nullptr), 0);
  EXPECT_EQ(ReadLastError().code, kErrNoDeviceForDelays);
  // The mode change needs the shared caches it resets, so a stream without an adapter fails on
  // them before a request is sent.
  EXPECT_NE(Tovik_Stream_SetVar(fresh.get(), "TOVIKMODE", "JTAG"), 0);
  EXPECT_EQ(ReadLastError().code, kErrSharedMemory);
  EXPECT_STREQ(ReadLastError().message, "Error allocating shared memory for delays");
  EXPECT_STREQ(Tovik_Stream_GetVar(fresh.get(), "SPICLOCK"), "4000.000000");
  EXPECT_NE(Tovik_Stream_SetVar(fresh.get(), "SPIPORT", "7"), 0);
  EXPECT_STREQ(ReadLastError().message, "Couldn't find device with id (7)");
  EXPECT_TRUE(Requests().empty());
}

TEST(VariableTable, NamesIndexesAndNumbers) {
  EXPECT_EQ(FindVariable("spiclock"), kVarSpiClock);
  EXPECT_EQ(FindVariable("SpiCmdWriteBits"), kVarSpiCmdWriteBits);
  // TOVIKVERSION can be read through GetVar but has no table entry, so a failed lookup here does
  // not mean that the name is unreadable.
  EXPECT_EQ(FindVariable("TOVIKVERSION"), kVarNotFound);
  EXPECT_EQ(FindVariable("SPICLOCKX"), kVarNotFound);
  EXPECT_EQ(FindVariable(nullptr), kVarNotFound);
  EXPECT_STREQ(kVariableTable[kVarSpiMaxClock].vardefault, "1070");
  EXPECT_EQ(kVariableTable[kVarTovikMode].varflags, 1);

  // The prefix picks the base, so "010" is octal 8, and conversion stops at the first unusable
  // character. Values out of range stick at the nearest limit: "0xFFFFFFFF" gives INT32_MAX, not
  // -1.
  const std::pair<const char*, std::int32_t> integers[] = {
      {"0x10", 16},
      {"010", 8},
      {"-5", -5},
      {" 12x", 12},
      {"abc", 0},
      {"4294967296", INT32_MAX},
      {"0xFFFFFFFF", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999", INT32_MIN},
  };
  for (const auto& [text, value] : integers) EXPECT_EQ(ParseInteger(text), value) << text;

  struct Unsigned {
    const char* text;
    std::uint32_t value;
    std::size_t end;  // offset of the first character not converted
  };
  // With no digits the end stays at offset 0, even after a skipped blank as in " =4", which lets a
  // caller tell "nothing converted" from a real 0. "4294968296" is 2^32 + 1000 and sticks at the
  // maximum instead of wrapping to 1000, while "-1" wraps to the maximum.
  for (const Unsigned& u :
       {Unsigned{"12=3", 12, 2}, Unsigned{"  7", 7, 3}, Unsigned{"=4", 0, 0}, Unsigned{" =4", 0, 0},
        Unsigned{"+3x", 3, 2}, Unsigned{"-1", 0xFFFFFFFFu, 2},
        Unsigned{"4294968296", 0xFFFFFFFFu, 10}}) {
    const char* end = nullptr;
    EXPECT_EQ(ParseUnsigned(u.text, &end), u.value) << u.text;
    EXPECT_EQ(static_cast<std::size_t>(end - u.text), u.end) << u.text;
  }
  // Delay 0 is a special case: the formula would give 1000000 / 434, about 2304. Delay 1 follows
  // it, with 434 + 126 = 560.
  EXPECT_EQ(ClockForDelay(0), 4000.0);
  EXPECT_EQ(ClockForDelay(1), 1000000.0 / 560);
}

// Clock values are read and written without the C library's locale, yet
// exactly as strtod and "%lf" give them in the C locale (this test's).
TEST(VariableConversions, ClockValuesAsTheCLocaleHasThem) {
  for (const char* text : {"1066.3",
                           "  +12.5x",
                           "\t-5",
                           "0x1p3",
                           "0X1A.8",
                           "0x",
                           "0xg",
                           "-0x10",
                           "0x-1",
                           "inf",
                           "-Infinity",
                           "nan",
                           "NAN(12)",
                           "1e999",
                           "-1e999",
                           "1e-999",
                           "0.00001e-400",
                           "1e400e",
                           "123456789e-320",
                           "0x1p99999",
                           "0x0.0001p-9999",
                           ".5",
                           "5.",
                           "1e",
                           "1e+",
                           "abc",
                           "",
                           "+-3",
                           "--3",
                           "1,5",
                           "2000"}) {
    const double expected = std::strtod(text, nullptr);
    const double parsed = ParseClockValue(text);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(parsed)) << text;
    } else {
      EXPECT_EQ(parsed, expected) << '"' << text << '"';
    }
  }
  for (const double value : {0.0, 1066.098081, 1.0000005, -0.124106, 1e300, 4000.0, 19.0121304,
                             std::numeric_limits<double>::infinity()}) {
    for (const int size : {20, 8, 1}) {
      char expected[20];
      char formatted[20];
      std::memset(formatted, 'x', sizeof formatted);
      BoundedFormat(expected, size, "%lf", value);
      FormatClockValue(formatted, size, value);
      EXPECT_STREQ(formatted, expected) << value << " in " << size;
    }
  }
}

}  // namespace
}  // namespace lodera::test
