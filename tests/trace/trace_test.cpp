// Ostrane's output as a reader of a trace file sees it: one line per event,
// the writing thread's id first, two blanks per open scope, exit lines with
// the traced function's result, the firmware-version line and profile spans;
// and the timeline that a FILE.json gets, read by a JSON parser.
#include <locale.h>
#include <unistd.h>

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

using namespace std::chrono_literals;

namespace lodera {
namespace {

struct ProbeRun {
  std::map<std::string, std::string> said;  // first word of a stdout line -> the rest
  std::vector<std::string> trace;           // the lines of the trace file
  bool finished = false;
};

// Starts trace_probe with `args` and OSTRANE_TRACE set to `file`, or unset
// when `file` is empty.
std::unique_ptr<test::ChildProcess> StartProbe(const std::vector<std::string>& args,
                                               const std::string& file) {
  if (!file.empty()) {
    setenv("OSTRANE_TRACE", file.c_str(), 1);
  } else {
    unsetenv("OSTRANE_TRACE");
  }
  auto child = test::ChildProcess::Start(LODERA_TRACE_PROBE, args);
  unsetenv("OSTRANE_TRACE");
  return child;
}

// Reads what the probe says until it ends.
bool FinishProbe(test::ChildProcess& child, std::map<std::string, std::string>& said) {
  while (auto line = child.ReadLine(20s)) {
    auto blank = line->find(' ');
    if (blank != std::string::npos) said[line->substr(0, blank)] = line->substr(blank + 1);
  }
  auto code = child.CloseAndWait();
  return code && *code == 0;
}

// Runs trace_probe `scenario` with OSTRANE_TRACE naming a file of `env`, or
// unset when `traced` is false.
ProbeRun RunProbe(const test::TestEnvironment& env, const std::string& scenario, bool traced) {
  const std::string file = env.root() + "/trace-" + scenario + ".log";
  ProbeRun run;
  auto child = StartProbe({scenario}, traced ? file : "");
  if (!child) return run;
  run.finished = FinishProbe(*child, run.said);
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) run.trace.push_back(line);
  return run;
}

// Reads a timeline with Python's json module (after closing its array, which
// the file leaves open) and prints it for the test:
//   events     one line per event, "ph|pid|tid|name|result or thread name"
//   check      the slices rebuilt from the B and E events of each thread:
//              "problems N" (an E that ends no open slice, a slice left
//              open, a thread or process without a name), "processes N",
//              "threads N", "slices NAME N", "overlaps N" (Tovik_Command
//              slices of any two threads that overlap in time) and
//              "outside N" (Tovik_Command slices not inside a probe_exchange)
constexpr const char* kTimelineReader = R"(
import json, sys
events = json.loads(open(sys.argv[1]).read() + "]")
if sys.argv[2] == "events":
    for e in events:
        args = e.get("args", {})
        print("|".join(str(x) for x in (e["ph"], e["pid"], e["tid"], e["name"],
                                        args.get("result", args.get("name", "")))))
    sys.exit(0)
problems, open_slices, slices, names = [], {}, [], set()
for e in events:
    track = (e["pid"], e["tid"])
    if e["ph"] == "M":
        names.add((e["name"], track if e["name"] == "thread_name" else e["pid"]))
        continue
    if e["ph"] == "B":
        open_slices.setdefault(track, []).append(e)
    elif e["ph"] == "E":
        stack = open_slices.get(track, [])
        if not stack or stack[-1]["name"] != e["name"] or stack[-1]["ts"] > e["ts"]:
            problems.append("unmatched end %r" % e)
            continue
        begin = stack.pop()
        slices.append((begin["name"], track, begin["ts"], e["ts"], [s["name"] for s in stack]))
    if ("process_name", e["pid"]) not in names or ("thread_name", track) not in names:
        problems.append("unnamed track %r" % (track,))
problems += ["open slice %r" % s for stack in open_slices.values() for s in stack]
print("problems %d" % len(problems))
for problem in problems[:5]:
    print("problem " + problem)
print("processes %d" % len({t[0] for t in open_slices}))
print("threads %d" % len(open_slices))
for name in sorted({s[0] for s in slices}):
    print("slices %s %d" % (name, sum(1 for s in slices if s[0] == name)))
held = sorted((s[2], s[3]) for s in slices if s[0] == "Tovik_Command")
print("overlaps %d" % sum(1 for a, b in zip(held, held[1:]) if b[0] < a[1]))
print("outside %d" % sum(1 for s in slices if s[0] == "Tovik_Command" and "probe_exchange" not in s[4]))
)";

constexpr const char* kPython = "/usr/bin/python3";

bool HavePython() {
  return ::access(kPython, X_OK) == 0;
}

std::vector<std::string> ReadTimeline(const std::string& file, const std::string& what) {
  std::vector<std::string> lines;
  auto reader = test::ChildProcess::Start(kPython, {"-c", kTimelineReader, file, what});
  if (!reader) return {"cannot start python3"};
  while (auto line = reader->ReadLine(20s)) lines.push_back(*line);
  auto code = reader->CloseAndWait();
  if (!code || *code != 0) lines.push_back("the reader failed");
  return lines;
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
      main + "    Tovik fw version: 512 (0x200)",  // its own line break dropped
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

// A handler look-up that runs out of memory, at any of its allocations, lets
// no exception reach the caller and leaves nothing behind that a later
// look-up of the name could trip over.
TEST(TraceTest, LookUpsWithoutMemoryThrowNothingAndLeaveNoBrokenHandler) {
  test::TestEnvironment env;
  ProbeRun run = RunProbe(env, "nomemory", true);
  ASSERT_TRUE(run.finished) << ::testing::PrintToString(run.trace);
  EXPECT_EQ(run.said["escaped"], "0");
  EXPECT_EQ(run.said["handlers"], "named");
  EXPECT_FALSE(run.trace.empty());
}

// One process: a slice per traced call, with the result of its exit line,
// the other lines as instants, the profile span as a slice, a track per
// thread, each named.
TEST(TraceTest, TimelineHasASlicePerCallAndSpan) {
  if (!HavePython()) GTEST_SKIP() << "the timeline is read with " << kPython;
  test::TestEnvironment env;
  const std::string file = env.root() + "/trace.json";
  auto probe = StartProbe({"scopes"}, file);
  ASSERT_NE(probe, nullptr);
  std::map<std::string, std::string> said;
  ASSERT_TRUE(FinishProbe(*probe, said));
  const std::string main = said["main"];
  const std::string worker = said["worker"];

  std::map<std::string, std::vector<std::string>> by_thread;  // "ph|name|result"
  std::string pid;
  for (const std::string& line : ReadTimeline(file, "events")) {
    std::vector<std::string> fields;
    for (std::size_t at = 0, bar;; at = bar + 1) {
      bar = line.find('|', at);
      fields.push_back(line.substr(at, bar == std::string::npos ? bar : bar - at));
      if (bar == std::string::npos) break;
    }
    ASSERT_EQ(fields.size(), 5u) << line;
    if (pid.empty()) pid = fields[1];
    EXPECT_EQ(fields[1], pid) << line;
    by_thread[fields[2]].push_back(fields[0] + "|" + fields[3] + "|" + fields[4]);
  }
  const std::vector<std::string> expected_main = {
      "M|process_name|trace_probe",
      "M|thread_name|main " + main,
      "B|outer|",
      "B|returns_int|",
      "i|Tovik fw version: 512 (0x200)|",
      "E|returns_int|1",
      "B|returns_null|",
      "E|returns_null|null",
      "B|returns_text|",
      "E|returns_text|\"4000\"",
      "B|returns_state|",
      "E|returns_state|-1",
      "E|outer|",
      "B|Tovik_Command|",
      "E|Tovik_Command|",
  };
  EXPECT_EQ(by_thread[main], expected_main);
  EXPECT_EQ(by_thread[worker],
            (std::vector<std::string>{"M|thread_name|thread " + worker, "B|worker|", "E|worker|"}));
  EXPECT_EQ(by_thread.size(), 2u);
}

// The times of a timeline are JSON numbers whatever locale the host has
// set: under a German one (decimal comma, generated into the test's own
// directory when the machine lacks it) the file still parses.
TEST(TraceTest, TimelineNumbersFollowNoLocaleOfTheHost) {
  if (!HavePython()) GTEST_SKIP() << "the timeline is read with " << kPython;
  test::TestEnvironment env;
  if (locale_t present = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr)) {
    ::freelocale(present);
  } else {
    const std::string command =
        "localedef -i de_DE -f UTF-8 " + env.root() + "/de_DE.utf8 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      GTEST_SKIP() << "no de_DE.UTF-8 locale, and localedef cannot make one here";
    }
    setenv("LOCPATH", env.root().c_str(), 1);
  }
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  const std::string file = env.root() + "/trace.json";
  auto probe = StartProbe({"scopes"}, file);
  unsetenv("LC_ALL");
  unsetenv("LOCPATH");
  ASSERT_NE(probe, nullptr);
  std::map<std::string, std::string> said;
  ASSERT_TRUE(FinishProbe(*probe, said));
  const std::vector<std::string> events = ReadTimeline(file, "events");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back(), "the reader failed");
}

// Two processes of two threads each append to one timeline while they take
// turns on one adapter: the file still parses, every track is named, every
// slice is closed, the exchanges and the waits for the adapter's mutex are
// slices of their own, and no two exchanges overlap.
TEST(TraceTest, TwoProcessesShareOneTimeline) {
  if (!HavePython()) GTEST_SKIP() << "the timeline is read with " << kPython;
  test::TestEnvironment env;
  auto emulator = test::StartEmulator(env, {"id=1000"});
  const std::string path = emulator->SocketPath("tovik00");
  const std::string file = env.root() + "/shared.json";
  auto first = StartProbe({"exchange", path, "20"}, file);
  auto second = StartProbe({"exchange", path, "20"}, file);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (auto* probe : {first.get(), second.get()}) {
    std::map<std::string, std::string> said;
    ASSERT_TRUE(FinishProbe(*probe, said));
    EXPECT_EQ(said["exchanges"], "40");
  }
  const std::vector<std::string> summary = ReadTimeline(file, "check");
  const std::vector<std::string> expected = {
      "problems 0",
      "processes 2",
      "threads 4",
      "slices Tovik_Command 80",
      "slices Tovik_Command mutex 80",
      "slices probe_exchange 80",
      "overlaps 0",
      "outside 0",
  };
  EXPECT_EQ(summary, expected);
}

// Children forked while other threads trace, from inside a traced call:
// none hangs on a lock of the trace module that a parent thread held, and
// none writes the end of a call that its parent began (the check's
// "problems": an end without a begin, a track without a name), in the
// timeline and in the text trace alike.
TEST(TraceForkTest, ChildrenForkedInsideTracedCallsRunAndStartWithNoOpenScopes) {
  if (!HavePython()) GTEST_SKIP() << "the timeline is read with " << kPython;
  test::TestEnvironment env;
  for (const char* name : {"/fork.json", "/fork.log"}) {
    SCOPED_TRACE(name);
    const std::string file = env.root() + name;
    auto probe = StartProbe({"fork", "12"}, file);
    ASSERT_NE(probe, nullptr);
    std::map<std::string, std::string> said;
    ASSERT_TRUE(FinishProbe(*probe, said));
    EXPECT_EQ(said["children"], "12");
    EXPECT_EQ(said["hung"], "0");
    if (std::string(name) == "/fork.json") {
      const std::vector<std::string> summary = ReadTimeline(file, "check");
      ASSERT_GE(summary.size(), 2u) << ::testing::PrintToString(summary);
      EXPECT_EQ(summary[0], "problems 0") << ::testing::PrintToString(summary);
      EXPECT_EQ(summary[1], "processes 13");
      continue;
    }
    // In the text trace, each child's lines: its own scopes only.
    std::ifstream in(file);
    int child_exits = 0;
    int forking_exits = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("<- in_child") != std::string::npos) ++child_exits;
      if (line.find("<- forking [returning 0]") != std::string::npos) ++forking_exits;
    }
    EXPECT_EQ(child_exits, 12);
    EXPECT_EQ(forking_exits, 12) << "the children's copies of the call write no exit line";
  }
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
