// A helper program that a test starts as a real process and talks to by
// lines: the test writes commands to the child's standard input and reads its
// answers from the child's standard output. Every read is bounded, so a test
// never hangs on a child that does not answer.
//
// The interface has no system type in it; child_process_posix.cpp starts the
// child with posix_spawn, and a Windows backend (CreateProcess with pipes,
// TerminateProcess) can be put beside it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lodera::test {

class ChildProcess {
 public:
  // Starts `program` with `args`; the child inherits the environment (so it
  // shares the test's TestEnvironment) and the standard error. Null when the
  // program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::string& program,
                                             const std::vector<std::string>& args = {});
  ~ChildProcess();  // kills the child if it still runs, and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes `line` and a line break to the child's input.
  bool Send(const std::string& line);
  // The next line of the child's output, without its line break; nothing
  // when none came within `timeout` or the output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Send, then ReadLine.
  std::optional<std::string> Ask(const std::string& line,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Ends the child at once, as a crash would (SIGKILL), and reaps it.
  void Kill();
  bool killed() const;
  // Closes the child's input and waits at most `timeout` for it to end;
  // its exit code, or nothing when it is still running.
  std::optional<int> CloseAndWait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lodera::test
