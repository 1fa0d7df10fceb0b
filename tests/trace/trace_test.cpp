// Ostrane's output as a reader of a trace file sees it: one line per event,
// the writing thread's id first, two blanks per open scope, exit lines with
// the traced function's result, the firmware-version line and profile spans.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "support/test_env.h"

namespace lodera {
namespace {

struct ProbeRun {
  std::map<std::string, std::string> said;  // first word of a stdout line -> the rest
  std::vector<std::string> trace;           // the lines of the trace file
  bool finished = false;
};

// Runs trace_probe `scenario` with OSTRANE_TRACE naming a file of `env`, or
// unset when `traced` is false.
ProbeRun RunProbe(const test::TestEnvironment& env, const std::string& scenario, bool traced) {
  const std::string file = env.root() + "/trace-" + scenario + ".log";
  if (traced) {
    setenv("OSTRANE_TRACE", file.c_str(), 1);
  } else {
    unsetenv("OSTRANE_TRACE");
  }
  ProbeRun run;
  auto child = test::ChildProcess::Start(LODERA_TRACE_PROBE, {scenario});
  unsetenv("OSTRANE_TRACE");
  if (!child) return run;
  while (auto line = child->ReadLine(std::chrono::seconds(20))) {
    auto blank = line->find(' ');
    if (blank != std::string::npos) run.said[line->substr(0, blank)] = line->substr(blank + 1);
  }
  auto code = child->CloseAndWait();
  run.finished = code && *code == 0;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) run.trace.push_back(line);
  return run;
}

// Entry lines name the source place; tests compare them without it.
std::string WithoutPlace(const std::string& line) {
  static const std::regex place(R"( \(\.\\(lodera|tovik):\d+\)$)");
  return std::regex_replace(line, place, "");
}

TEST(TraceTest, LinesCarryThreadIndentationResultsAndProfileTimes) {
  test::TestEnvironment env;
  ProbeRun run = RunProbe(env, "scopes", true);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.said["handlers"], "stable");
  const std::string main = "[" + run.said["main"] + "] ";
  const std::string worker = "[" + run.said["worker"] + "] ";
  ASSERT_NE(main, worker);

  std::vector<std::string> lines;
  for (const std::string& line : run.trace) lines.push_back(WithoutPlace(line));
  ASSERT_EQ(lines.size(), 15u) << ::testing::PrintToString(run.trace);
  const std::vector<std::string> expected_main = {
      main + "-> outer",
      main + "  -> returns_int",
      main + "    firmware version 2.6",
      main + "  <- returns_int [returning 1]",
      main + "  -> returns_null",
      main + "  <- returns_null [returning null]",
      main + "  -> returns_text",
      main + "  <- returns_text [returning \"4000\"]",
      main + "  -> returns_state",
      main + "  <- returns_state [returning -1]",
      main + "<- outer",
      main + "profile start Tovik_Command",
  };
  for (std::size_t i = 0; i < expected_main.size(); ++i) EXPECT_EQ(lines[i], expected_main[i]);
  EXPECT_EQ(run.trace[0].substr(main.size()).find("-> outer (.\\lodera:"), 0u) << run.trace[0];

  std::smatch profile;
  const std::regex profile_end(R"(profile end Tovik_Command: (\d+) us)");
  ASSERT_TRUE(std::regex_search(lines[12], profile, profile_end)) << lines[12];
  EXPECT_EQ(lines[12].rfind(main, 0), 0u);
  EXPECT_GE(std::stol(profile[1].str()), 3000) << "the probe slept 3 ms inside the span";

  EXPECT_EQ(lines[13], worker + "-> worker");
  EXPECT_EQ(lines[14], worker + "<- worker");
}

TEST(TraceTest, ConcurrentThreadsWriteWholeLinesWithTheirOwnIndentation) {
  test::TestEnvironment env;
  ProbeRun run = RunProbe(env, "concurrent", true);
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.trace.size(), 4u * 100u * 4u);

  // Replays every thread's lines: each must continue that thread's nesting.
  const std::regex shape(
      R"(\[(\d+)\] ( *)(-> level_(one|two) \(\.\\lodera:\d+\)|<- level_one|<- level_two \[returning \d+\]))");
  std::map<std::string, std::vector<std::string>> open_by_thread;
  for (const std::string& line : run.trace) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
    std::vector<std::string>& open = open_by_thread[parts[1].str()];
    const std::size_t indent = parts[2].length() / 2;
    const std::string event = parts[3].str();
    if (event.rfind("->", 0) == 0) {
      ASSERT_EQ(indent, open.size()) << line;
      open.push_back(parts[4].str());
    } else {
      ASSERT_FALSE(open.empty()) << line;
      ASSERT_EQ(indent, open.size() - 1) << line;
      ASSERT_EQ(event.substr(3, 9), "level_" + open.back()) << line;
      open.pop_back();
    }
  }
  EXPECT_EQ(open_by_thread.size(), 4u);
  for (const auto& [thread, open] : open_by_thread) EXPECT_TRUE(open.empty()) << thread;
}

TEST(TraceTest, WhileOffTracingWritesAndAllocatesNothing) {
  test::TestEnvironment env;
  ProbeRun run = RunProbe(env, "quiet", false);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(run.trace.empty());
  EXPECT_EQ(run.said["allocations"], "0");
}

}  // namespace
}  // namespace lodera
