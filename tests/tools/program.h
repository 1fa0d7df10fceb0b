// Runs a built program as a user would: arguments, the test's environment,
// captured standard output and error, and the exit status. Every wait is
// bounded; a program still running at the deadline is killed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lodera::test {

struct ProgramResult {
  int status = -1;  // exit status; -1 when killed or not started
  std::string out;
  std::string err;
};

class Program {
 public:
  // Null when the program cannot be started.
  static std::unique_ptr<Program> Start(const std::string& path,
                                        const std::vector<std::string>& args);
  ~Program();  // kills and reaps a child that still runs
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Send(const std::string& line);  // a line to standard input
  void Signal(int number);             // e.g. SIGINT, as Ctrl-C sends it
  void CloseOutput();                  // the reader of standard output goes away
  // The next line of standard output; nothing on time-out or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  std::optional<std::string> Ask(const std::string& line,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes standard input, collects the rest of both outputs and the status.
  ProgramResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  Program() = default;
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
};

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace lodera::test
