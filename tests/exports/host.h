// Helpers for tests that drive liblodera.so as a host does: through the
// public header only.
#pragma once

#include <lodera/spifns.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lodera::test {

struct HostError {
  int code;
  unsigned value;
  std::string message;
};

// The calling thread's last error as a host reads it.
inline HostError LastHostError() {
  unsigned value = 0xDEADBEEF;
  const char* message = nullptr;
  const int code = spifns_get_last_error32(&value, &message);
  return {code, value, message != nullptr ? message : "(null)"};
}

inline bool IsInvalidStream(const HostError& error) {
  return error.code == 262 && error.value == 0 && error.message == "Invalid stream";
}

// A text result as a table of cases writes it: null, or the text in quotes.
inline std::string Shown(const char* text) {
  return text != nullptr ? "\"" + std::string(text) + "\"" : "null";
}

// Runs `scenario` in a child started afresh from this test program, so that
// liblodera.so is loaded anew there and the stream table starts as a host
// finds it: no stream, last handle 0, no legacy stream. The child collects
// its failed expectations and writes them to standard error, which the
// parent shows; any of them fails the test.
template <class Scenario>
void InFreshProcess(Scenario scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        {
          ::testing::TestPartResultArray results;
          {
            ::testing::ScopedFakeTestPartResultReporter collect(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            scenario();
          }
          for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& result = results.GetTestPartResult(i);
            if (!result.failed()) continue;
            ++failures;
            std::fprintf(stderr, "%s:%d: Failure\n%s\n",
                         result.file_name() != nullptr ? result.file_name() : "?",
                         result.line_number(), result.message());
          }
        }
        std::fflush(stderr);
        std::exit(failures != 0 ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace lodera::test
