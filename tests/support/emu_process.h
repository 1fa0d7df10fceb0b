// The tovik-emu program as a child process, for tests of the program itself
// and for tests that need the emulated adapters in another process than the
// library. Its standard input and output are pipes: Command() sends one
// control line and returns the answer line. Every wait is bounded, and the
// program gets SIGTERM when the thread that started it ends, so a crashed
// test never leaves it running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lodera::test {

class EmulatorProcess {
 public:
  EmulatorProcess() = default;
  // Ends the program (SIGTERM, then SIGKILL after a while) if it still runs.
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // Runs `program` (default: the built tovik-emu) with `args` and waits up to
  // `timeout_ms` for its "ready" line. False with `error` set when it did not
  // get ready; the program's exit status is then available from Wait().
  bool Start(const std::vector<std::string>& args, std::string* error = nullptr,
             int timeout_ms = 10000, std::string program = {});

  // Sends `line` and returns the answer line, or "<no answer>" after the time-out.
  std::string Command(const std::string& line, int timeout_ms = 5000);

  // The next line of standard output; false after the time-out or at its end.
  bool ReadLine(std::string& line, int timeout_ms);

  void Signal(int signal) const;
  // Waits up to `timeout_ms` for the program to end: its exit status
  // (128 + N when killed by signal N), or -1 when it still runs.
  int Wait(int timeout_ms);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int status_ = -1;
  std::string buffered_;
};

}  // namespace lodera::test
