// The progress display of spitool's long transfers, drawn into a memory file.
#include "progress.h"

#include "support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace spitool {
namespace {

// Nothing here touches an adapter; the environment keeps the test as
// isolated as every other.
class ProgressTest : public ::testing::Test {
 protected:
  lodera::test::TestEnvironment env_;
};

// Owns the memory file that a display draws into and closes it on destruction. The tests give each
// Progress an inner block, so it ends before its output is read for the last time and before the
// file closes.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  std::FILE* file() const { return file_; }
  // May be called while a display is still in use: reading runs to end of file, so the position is
  // back at the end and later output is appended. `c` is an int so that a 0xFF byte is not taken
  // for EOF.
  std::string Text() const {
    std::fflush(file_);
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  std::FILE* file_;
};

TEST_F(ProgressTest, BarEndsAtFullWidthOnItsOwnLineThenSummarises) {
  Captured out;
  {
    Progress progress("dump", 65536, ProgressStyle::Bar, out.file(), 120);
    progress.Update(4040);
    progress.Finish();
  }
  const std::string text = out.Text();
  // The last update said 4040, yet the bar must show the full total, so Finish has to draw the
  // final state itself, redraw interval or not.
  EXPECT_NE(text.find("\rdump [" + std::string(30, '#') + "] 100%  65536/65536 words  "),
            std::string::npos)
      << text;
  const auto summary = text.find("\nspitool: dump: 65536 words in ");
  ASSERT_NE(summary, std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  // The search starts one past the line break that ended the bar, so the next break found has to
  // be the summary's own, at the very end.
  EXPECT_EQ(text.find('\n', summary + 1), text.size() - 1) << "one summary line";
}

TEST_F(ProgressTest, AbandonedBarEndsItsLineOnceAndGivesNoSummary) {
  Captured out;
  {
    Progress progress("read", 10000, ProgressStyle::Bar, out.file(), 120);
    progress.Abandon();  // nothing drawn yet: nothing to end
    EXPECT_EQ(out.Text(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the redraw interval
    progress.Update(4040);
    progress.Abandon();  // before an error message
  }
  const std::string text = out.Text();
  // 4040 of 10000 is 40.4%, shown as 40%; of the bar's 30 cells that fills 12.12, so 12 marks. The
  // search limited to position 0 makes this a prefix check: the first Abandon left nothing before
  // the bar.
  EXPECT_EQ(text.rfind("\rread [############", 0), 0u) << text;
  EXPECT_NE(text.find(" 40%  4040/10000 words  "), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line break, and no summary";
}

TEST_F(ProgressTest, TheBarFitsTheTerminalsWidth) {
  struct Case {
    int columns;
    const char* holds;  // a part the line keeps at that width
  };
  // As the terminal narrows, the line gives up the word count first, then the rate, then the bar;
  // the name and the percentage stay to the end.
  const Case cases[] = {
      {120, "  32768/65536 words  "},
      {80, "  32768/65536 words  "},
      {60, "]  50%  100.0k words/s"},
      {40, "]  50%"},
      {12, "dump  50%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string line = Progress::BarText("dump", 32768, 65536, 1e5, 0.3, c.columns);
    // Strictly less, so the last column stays free. A line that wrapped could not be redrawn with
    // a carriage return, which goes back only to the start of the current row.
    EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns)) << line;
    EXPECT_NE(line.find(c.holds), std::string::npos) << line;
  }
}

TEST_F(ProgressTest, ClearGivesTheLineToOtherOutputAndTheBarComesBack) {
  Captured out;
  {
    Progress progress("read", 10000, ProgressStyle::Bar, out.file(), 120);
    progress.Update(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    progress.Update(4040);
    progress.Clear();
    std::fputs("0000: 0000\n", out.file());  // a data line on the same terminal
    progress.Update(5050);                   // drawn again at once
    progress.Abandon();
  }
  const std::string text = out.Text();
  // Clear returns to column one and erases to the end of the line, so the data line must follow
  // that sequence directly, with no remains of the bar.
  const auto data = text.find("\r\x1b[K0000: 0000\n");
  ASSERT_NE(data, std::string::npos) << text;
  // Searching from the data line on counts only a redraw after it. No sleep precedes that update,
  // so Clear must also lift the redraw interval.
  EXPECT_NE(text.find(" 50%  5050/10000", data), std::string::npos) << text;
}

TEST_F(ProgressTest, PlainAndQuietStyles) {
  Captured plain;
  {
    Progress progress("write", 9000, ProgressStyle::Lines, plain.file());
    progress.Update(4032);  // within the first second: no line yet
    progress.Finish();
  }
  const std::string text = plain.Text();
  // The summary sits at position 0, which proves that no progress line came before it.
  EXPECT_EQ(text.rfind("spitool: write: 9000 words in ", 0), 0u) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\n'), text.size() - 1);

  Captured quiet;
  {
    Progress progress("write", 9000, ProgressStyle::Quiet, quiet.file());
    progress.Update(4032);
    progress.Finish();
  }
  EXPECT_EQ(quiet.Text(), "");
}

TEST_F(ProgressTest, RatesAndDurations) {
  EXPECT_EQ(Progress::FormatRate(512), "512 words/s");
  EXPECT_EQ(Progress::FormatRate(80912), "80.9k words/s");
  EXPECT_EQ(Progress::FormatRate(3160000), "3.16M words/s");
  EXPECT_EQ(Progress::FormatDuration(7.4), "0:07");
  EXPECT_EQ(Progress::FormatDuration(723), "12:03");
  // A negative duration gives the largest value the display shows, 359999 seconds, one short of
  // 100 hours.
  EXPECT_EQ(Progress::FormatDuration(-1), "5999:59");  // no estimate yet
}

}  // namespace
}  // namespace spitool
