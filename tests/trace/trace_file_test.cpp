// The trace file under the conditions a host meets: 16 hosts (trace_loader)
// load the library at once with OSTRANE_TRACE naming one file, which is
// missing, empty, ends in a cut event, lies on a full disk or passes the
// file-size limit, is a FIFO with or without a reader, or is shared by hosts
// that are each pid 1 of their own pid namespace. Every host must run to its
// end, and what the file holds must parse as one JSON array once "]" is
// appended, with no slice that ends without having begun.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

extern char** environ;

namespace lodera {
namespace {

constexpr int kLoaders = 16;
constexpr const char* kPython = "/usr/bin/python3";

// Parses a timeline as the documentation says a reader should, and sums it
// up: "parsed", "unmatched N" (ends of no open slice of that track, or time
// going back on a track), "processes N" (tracks with events).
constexpr const char* kTimelineCheck = R"(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
events = json.loads(text + "]")
print("parsed")
open_slices, unmatched, last_ts, processes = {}, 0, {}, set()
for e in events:
    if e["ph"] == "M":
        continue
    track = (e["pid"], e["tid"])
    processes.add(e["pid"])
    if e["ts"] < last_ts.get(track, 0):
        unmatched += 1
    last_ts[track] = e["ts"]
    if e["ph"] == "B":
        open_slices.setdefault(track, []).append(e["name"])
    elif e["ph"] == "E":
        stack = open_slices.get(track, [])
        if not stack or stack.pop() != e["name"]:
            unmatched += 1
print("unmatched %d" % unmatched)
print("processes %d" % len(processes))
)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts `argv` with standard output and error in files; its pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for `pid` at most `seconds`; its exit code, -1 when it was killed
// by a signal, -2 when it did not end in time (it is killed then).
int Wait(pid_t pid, int seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -3;
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> CheckTimeline(const std::string& path, const std::string& scratch) {
  const std::string out = scratch + "/check";
  const pid_t pid = Spawn({kPython, "-c", kTimelineCheck, path}, out, out + ".err");
  if (pid < 0 || Wait(pid, 60) != 0) {
    return {"the check failed: " + ReadFile(out + ".err").substr(0, 400)};
  }
  return Lines(ReadFile(out));
}

struct Place {
  const char* name;
  // Prepares what the hosts trace to; false with `skip` said when this
  // machine cannot have it.
  std::function<bool(const test::TestEnvironment&, std::string& path, std::string& skip)> prepare;
  // What each host is started through (before the loader's own path).
  std::vector<std::string> launcher;
  // Processes the file must show: exactly, or -1 for "at least one".
  int processes;
  // The stderr line each host (or, with `one_said`, exactly one host) says.
  const char* said;
  bool one_said;
  // How long each host stays after its calls: a FIFO's first writer is
  // still writing while the others load.
  int hold_ms = 0;
};

// A tmpfs of `bytes` in a mount namespace of this test process's own.
bool MountSmallDisk(const std::string& dir, std::string& skip) {
  ::mkdir(dir.c_str(), 0755);
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("lodera-full", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    skip = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
    return false;
  }
  return true;
}

const std::vector<Place>& Places() {
  static const std::vector<Place> places = {
      {"missing file",
       [](const test::TestEnvironment& env, std::string& path, std::string&) {
         path = env.root() + "/session.json";
         return true;
       },
       {},
       kLoaders,
       nullptr,
       false},
      {"empty file",
       [](const test::TestEnvironment& env, std::string& path, std::string&) {
         path = env.root() + "/session.json";
         WriteFile(path, "");
         return true;
       },
       {},
       kLoaders,
       nullptr,
       false},
      {"file ending in a cut event",
       [](const test::TestEnvironment& env, std::string& path, std::string&) {
         path = env.root() + "/session.json";
         WriteFile(path,
                   "[{\"ph\":\"M\",\"pid\":7,\"tid\":7,\"name\":\"process_name\",\"args\":"
                   "{\"name\":\"earlier\"}},\n{\"ph\":\"B\",\"pid\":7,\"tid\":7,\"ts\":1.5,\"na");
         return true;
       },
       {},
       kLoaders,
       "ended in a cut event; it was taken out",
       true},
      {"file-size limit",
       [](const test::TestEnvironment& env, std::string& path, std::string&) {
         path = env.root() + "/session.json";
         return true;
       },
       {"prlimit", "--fsize=40000"},
       -1,
       "the process's file-size limit",
       false},
      {"full disk",
       [](const test::TestEnvironment& env, std::string& path, std::string& skip) {
         path = env.root() + "/full/session.json";
         return MountSmallDisk(env.root() + "/full", skip);
       },
       {},
       -1,
       "the file takes no more",
       false},
      {"FIFO without a reader",
       [](const test::TestEnvironment& env, std::string& path, std::string&) {
         path = env.root() + "/fifo.json";
         return ::mkfifo(path.c_str(), 0644) == 0;
       },
       {},
       0,
       "a FIFO that no process reads",
       false},
      {"FIFO with a reader",
       [](const test::TestEnvironment& env, std::string& path, std::string&) {
         path = env.root() + "/fifo.json";
         return ::mkfifo(path.c_str(), 0644) == 0;
       },
       {},
       1,
       "already carries another process's timeline",
       false,
       2000},
      {"pid namespaces",
       [](const test::TestEnvironment& env, std::string& path, std::string&) {
         path = env.root() + "/session.json";
         return true;
       },
       {"unshare", "-p", "-f"},
       kLoaders,
       nullptr,
       false},
      {"pid namespaces with their own /proc",
       [](const test::TestEnvironment& env, std::string& path, std::string&) {
         path = env.root() + "/session.json";
         return true;
       },
       {"unshare", "-p", "-f", "--mount-proc"},
       kLoaders,
       nullptr,
       false},
  };
  return places;
}

class TraceFile : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TraceFile, SixteenHostsRunToTheEndAndTheFileParses) {
  const Place& place = Places()[GetParam()];
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "the timeline is read with " << kPython;
  test::TestEnvironment env;
  std::string path;
  std::string skip;
  if (!place.prepare(env, path, skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "cannot prepare " << place.name;
  }

  // The hosts start through the launcher, which needs what this machine may
  // lack (root for namespaces, a root that is a mount point for a /proc of
  // their own): it is tried first, as the hosts run it, with `true` in the
  // host's place.
  if (!place.launcher.empty()) {
    std::vector<std::string> trial = place.launcher;
    trial.push_back("true");
    const std::string said = env.root() + "/launcher.err";
    const pid_t pid = Spawn(trial, "/dev/null", said);
    if (pid < 0 || Wait(pid, 20) != 0) {
      std::string command;
      for (const std::string& arg : place.launcher) command += (command.empty() ? "" : " ") + arg;
      const std::vector<std::string> lines = Lines(ReadFile(said));
      GTEST_SKIP() << "this machine cannot start a host through `" << command
                   << "`: " << (lines.empty() ? "it failed" : lines.front());
    }
  }

  // A FIFO's reader, as `cat` reads one: until the end of file, once a
  // writer has come.
  std::string carried;
  std::thread reader;
  const bool fifo_reader = std::string(place.name) == "FIFO with a reader";
  if (fifo_reader) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    reader = std::thread([fd, &carried] {
      char buffer[65536];
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < give_up) {
        struct pollfd wanted {
          fd, POLLIN, 0
        };
        ::poll(&wanted, 1, 20);
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
          carried.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 && !carried.empty()) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      ::close(fd);
    });
  }

  ::setenv("OSTRANE_TRACE", path.c_str(), 1);
  std::vector<pid_t> hosts;
  for (int i = 0; i < kLoaders; ++i) {
    std::vector<std::string> argv = place.launcher;
    argv.push_back(LODERA_TRACE_LOADER);
    argv.push_back("100");
    argv.push_back(std::to_string(place.hold_ms));
    const std::string out = env.root() + "/host" + std::to_string(i);
    hosts.push_back(Spawn(argv, out + ".out", out + ".err"));
  }
  ::unsetenv("OSTRANE_TRACE");
  int saying = 0;
  for (int i = 0; i < kLoaders; ++i) {
    SCOPED_TRACE("host " + std::to_string(i));
    ASSERT_GT(hosts[i], 0);
    EXPECT_EQ(Wait(hosts[i], 120), 0) << "the host did not run to its end";
    const std::string out = env.root() + "/host" + std::to_string(i);
    EXPECT_EQ(ReadFile(out + ".out"), "done\n");
    const std::vector<std::string> errors = Lines(ReadFile(out + ".err"));
    EXPECT_LE(errors.size(), 1u) << ::testing::PrintToString(errors);
    for (const std::string& line : errors) {
      EXPECT_EQ(line.rfind("ostrane: ", 0), 0u) << line;
      if (place.said != nullptr && line.find(place.said) != std::string::npos) ++saying;
    }
  }
  if (place.said != nullptr && place.one_said) {
    EXPECT_EQ(saying, 1);
  }
  if (place.said != nullptr && !place.one_said && place.processes != 1) {
    EXPECT_GT(saying, 0) << "no host said \"" << place.said << "\"";
  }
  if (fifo_reader) {
    reader.join();
    EXPECT_EQ(saying, kLoaders - 1) << "all but the first host refuse the FIFO";
    path = env.root() + "/carried.json";
    WriteFile(path, carried);
  }
  if (place.processes == 0) return;

  const std::vector<std::string> check = CheckTimeline(path, env.root());
  ASSERT_FALSE(check.empty());
  EXPECT_EQ(check[0], "parsed") << ::testing::PrintToString(check);
  ASSERT_EQ(check.size(), 3u) << ::testing::PrintToString(check);
  EXPECT_EQ(check[1], "unmatched 0");
  if (place.processes > 0) {
    EXPECT_EQ(check[2], "processes " + std::to_string(place.processes));
  } else {
    EXPECT_NE(check[2], "processes 0");
  }
}

INSTANTIATE_TEST_SUITE_P(Places, TraceFile, ::testing::Range<std::size_t>(0, 9),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           std::string name = Places()[param.param].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace lodera
