// The calling thread's last error as layers record it and hosts read it back,
// and the two formatting helpers around it.
#include <gtest/gtest.h>
#include <lodera/spifns.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "platform/system_error.h"

namespace lodera {
namespace {

// Exercises the calling thread's record through RaiseError, ChainError and ReadLastError and
// through the two exported readers, then checks SystemErrorText and BoundedFormat by themselves.
// Raising replaces code, value and text together, chaining only appends to the text, and clearing
// returns the thread to code 0 with an empty text. The record belongs to the thread and so
// outlives a single test; the fixture therefore clears it on both sides of each one.
class LastErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearLastError(); }
  void TearDown() override { ClearLastError(); }

  // Copies the text, so the result stays as it was even when a later raise rewrites the record.
  static std::string Message() { return ReadLastError().message; }
};

TEST_F(LastErrorTest, WithoutRecordBothReadersGiveZeroAndTheEmptyText) {
  // The outputs start non-zero so that a reader which left them untouched would fail the checks
  // for 0.
  unsigned short value16 = 0xAAAA;
  unsigned int value32 = 0xAAAAAAAA;
  const char* message16 = nullptr;
  const char* message32 = nullptr;
  EXPECT_EQ(spifns_get_last_error(&value16, &message16), 0);
  EXPECT_EQ(spifns_get_last_error32(&value32, &message32), 0);
  EXPECT_EQ(value16, 0);
  EXPECT_EQ(value32, 0u);
  ASSERT_NE(message16, nullptr);
  EXPECT_STREQ(message16, "");
  // Compares addresses, not characters: without a record both readers hand out the same empty
  // string.
  EXPECT_EQ(message16, message32);

  // A raise and a clear bring back the same state; clearing twice is harmless.
  RaiseError(kErrInvalidStream, 0, "Invalid stream");
  spifns_clear_last_error();
  spifns_clear_last_error();
  EXPECT_EQ(spifns_get_last_error(&value16, &message16), 0);
  EXPECT_EQ(value16, 0);
  EXPECT_STREQ(message16, "");
}

TEST_F(LastErrorTest, ValueIsCutTo16BitsOnlyByTheNarrowReader) {
  // 0x12345 needs 17 bits. The narrow reader keeps the low 16, giving 0x2345, and its return code
  // does not show that anything was lost.
  EXPECT_EQ(RaiseError(kErrInvalidAddress, 0x12345u, "Invalid address"), 1);
  unsigned short value16 = 0;
  unsigned int value32 = 0;
  const char* message = nullptr;
  EXPECT_EQ(spifns_get_last_error(&value16, &message), kErrInvalidAddress);
  EXPECT_EQ(value16, 0x2345);
  EXPECT_STREQ(message, "Invalid address");
  EXPECT_EQ(spifns_get_last_error32(&value32, &message), kErrInvalidAddress);
  EXPECT_EQ(value32, 0x12345u);
}

TEST_F(LastErrorTest, EitherPointerOfTheReadersMayBeNull) {
  RaiseError(kErrInvalidAddress, 0x10007u, "Invalid address");
  unsigned short value16 = 0;
  unsigned int value32 = 0;
  const char* message = nullptr;

  EXPECT_EQ(spifns_get_last_error(nullptr, &message), kErrInvalidAddress);
  EXPECT_STREQ(message, "Invalid address");
  EXPECT_EQ(spifns_get_last_error(&value16, nullptr), kErrInvalidAddress);
  EXPECT_EQ(value16, 7);
  EXPECT_EQ(spifns_get_last_error(nullptr, nullptr), kErrInvalidAddress);

  // Reset first, or the pointer left by the narrow reader would satisfy the next text check.
  message = nullptr;
  EXPECT_EQ(spifns_get_last_error32(nullptr, &message), kErrInvalidAddress);
  EXPECT_STREQ(message, "Invalid address");
  EXPECT_EQ(spifns_get_last_error32(&value32, nullptr), kErrInvalidAddress);
  EXPECT_EQ(value32, 0x10007u);
  EXPECT_EQ(spifns_get_last_error32(nullptr, nullptr), kErrInvalidAddress);
}

TEST_F(LastErrorTest, MessageKeepsAtMost1023Characters) {
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  for (Case c : {Case{1022, 1022}, Case{1023, 1023}, Case{1024, 1023}, Case{2000, 1023}}) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    // A distinct last character shows where the cut falls: at length 1023 the 'y' sits at index
    // 1022 and is kept, at 1024 it sits at index 1023 and is dropped.
    text.back() = 'y';
    RaiseError(kErrNoDevice, 0, "%s", text.c_str());
    EXPECT_EQ(Message(), text.substr(0, c.kept));
  }
}

TEST_F(LastErrorTest, RaiseReturnsWhetherTheCodeIsAFailure) {
  EXPECT_EQ(RaiseError(kErrDriverIo, 0, "Driver IO failed"), 1);
  EXPECT_EQ(RaiseError(-5, 0, "negative"), 1);
  EXPECT_EQ(RaiseError(0, 3, "not a failure %d", 42), 0);
  // A code of 0 is recorded like any other.
  LastErrorView current = ReadLastError();
  EXPECT_EQ(current.code, 0);
  EXPECT_EQ(current.value, 3u);
  EXPECT_STREQ(current.message, "not a failure 42");
}

TEST_F(LastErrorTest, ChainingReadsFromTheCauseOutwardAndKeepsCodeAndValue) {
  RaiseError(kErrDriverIo, 9, "%s: %s", "Timeout.\n", "Driver IO timed out");
  EXPECT_EQ(ChainError("Unable to initialise HVCMDs"), 1);
  LastErrorView current = ReadLastError();
  EXPECT_EQ(current.code, kErrDriverIo);
  EXPECT_EQ(current.value, 9u);
  EXPECT_STREQ(current.message, "Timeout.\n: Driver IO timed out: Unable to initialise HVCMDs");

  // A null or empty context leaves everything as it was.
  for (const char* nothing : {static_cast<const char*>(nullptr), ""}) {
    // The result follows the code already on record, so it stays 1 although nothing was appended.
    EXPECT_EQ(ChainError(nothing), 1);
    current = ReadLastError();
    EXPECT_EQ(current.code, kErrDriverIo);
    EXPECT_EQ(current.value, 9u);
    EXPECT_STREQ(current.message, "Timeout.\n: Driver IO timed out: Unable to initialise HVCMDs");
  }
}

TEST_F(LastErrorTest, ChainingOnAFullMessageStillCutsAt1023) {
  // 1020 characters plus ": " make 1022, which leaves room for just the first letter of "context".
  // The second chaining finds the text full and changes nothing.
  std::string cause(1020, 'c');
  RaiseError(kErrNoDevice, 0, "%s", cause.c_str());
  ChainError("context");
  EXPECT_EQ(Message(), cause + ": c");
  ChainError("more");
  EXPECT_EQ(Message(), cause + ": c");
}

TEST_F(LastErrorTest, ChainingWithoutRecordLeavesCodeZeroAndAColonFirst) {
  // The text is stored even though the result is 0, so a code of 0 does not imply an empty
  // message.
  EXPECT_EQ(ChainError("Unable to send sequence"), 0);
  LastErrorView current = ReadLastError();
  EXPECT_EQ(current.code, 0);
  EXPECT_EQ(current.value, 0u);
  EXPECT_STREQ(current.message, ": Unable to send sequence");

  ClearLastError();
  EXPECT_EQ(ChainError(nullptr), 0);
  EXPECT_STREQ(ReadLastError().message, "");
}

TEST_F(LastErrorTest, MessageAddressStaysWithTheRecordUntilItIsCleared) {
  RaiseError(kErrTooLong, 0, "Read or write too long");
  // The second raise rewrites the text in place, so a pointer kept from an earlier read shows the
  // new message. Code that needs the old text has to copy it.
  const char* first = ReadLastError().message;
  RaiseError(kErrTooManyStreams, 0, "Too many streams");
  EXPECT_EQ(ReadLastError().message, first);
  EXPECT_STREQ(first, "Too many streams");
}

TEST(SystemErrorTextTest, GivesTheSystemTextWithItsLineBreakWithinTheBuffer) {
  char text[1024];
  platform::SetLastSystemError(ENOENT);
  SystemErrorText(text, static_cast<int>(sizeof text));
  EXPECT_EQ(std::string(text), std::string(std::strerror(ENOENT)) + "\n");

  // Five bytes hold four characters and the terminator, so the line break is cut off along with
  // the rest of the text.
  char small[5];
  platform::SetLastSystemError(ENOENT);
  SystemErrorText(small, static_cast<int>(sizeof small));
  EXPECT_EQ(std::string(small), std::string(std::strerror(ENOENT)).substr(0, 4));

  // With size 0 not even a terminator is written.
  char untouched[2] = {'u', '\0'};
  SystemErrorText(untouched, 0);
  EXPECT_EQ(untouched[0], 'u');
}

TEST(BoundedFormatTest, StoresWhatFitsAndTellsWhetherTheWholeTextDid) {
  struct Case {
    const char* text;
    int size;
    // The length without the terminator, or -1 when the text was cut.
    int result;
    const char* stored;
  };
  const Case cases[] = {
      {"abc", 10, 3, "abc"},  // plenty of room
      {"abc", 4, 3, "abc"},   // exactly room for the terminator
      {"abc", 3, -1, "ab"},   // the terminator takes the last character
      {"abc", 1, -1, ""},    {"", 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
    // Larger than the biggest size in the table, 10, so the byte just past the given size can be
    // inspected for its '#'.
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(BoundedFormat(buffer, c.size, "%s", c.text), c.result);
    EXPECT_STREQ(buffer, c.stored);
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the given size";
  }

  // With size 0 nothing is stored, yet the result still tells the two texts apart: "abc" is cut
  // and gives -1, while the empty text loses no character and gives 0.
  char untouched[4] = {'#', '#', '#', '\0'};
  EXPECT_EQ(BoundedFormat(untouched, 0, "%s", "abc"), -1);
  EXPECT_EQ(BoundedFormat(untouched, 0, "%s", ""), 0);
  EXPECT_STREQ(untouched, "###");

  char name[32];
  // 11 letters and 10 digits make 21. The number is above 2147483647, so formatting it as a signed
  // 32-bit value would show here.
  EXPECT_EQ(BoundedFormat(name, 32, "tovikdelays%lu", 4000000000ul), 21);
  EXPECT_STREQ(name, "tovikdelays4000000000");
}

}  // namespace
}  // namespace lodera
