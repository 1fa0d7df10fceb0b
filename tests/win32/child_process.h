// Child processes for the Windows tests: the test program starts itself
// again with CreateProcess, naming a role that its main() runs instead of the
// tests ("--child ROLE ARGS..."). Names of kernel objects used between the
// two are made unique per parent process, because every test program of the
// suite shares one Wine session and so one object namespace.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lodera::test::win32 {

class ChildProcess {
 public:
  // Starts this program with "--child role args...". Fails the calling test
  // (and returns an object without a process) when it cannot.
  static ChildProcess Start(const std::string& role, const std::vector<std::string>& args = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // ends a child that is still running

  bool valid() const { return process_ != nullptr; }
  // The exit code, or -1 when the child did not end within `timeout_ms`.
  int Wait(DWORD timeout_ms = 20000);

 private:
  HANDLE process_ = nullptr;
};

using ChildRole = std::function<int(const std::vector<std::string>& args)>;

// From main(): when argv names a child role, runs it and stores its exit code
// in `exit_code`; false when this is the parent.
bool RunChildRole(int argc, char** argv, const std::map<std::string, ChildRole>& roles,
                  int& exit_code);

// "lodera-test-<pid of the parent>-<text>": a kernel-object name private to
// one run of one test program. Children get the parent's id passed on.
std::string UniqueName(const std::string& text);

// A named manual-reset event for hand-shakes between parent and child.
class NamedEvent {
 public:
  explicit NamedEvent(const std::string& name);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  void Set();
  bool WaitFor(DWORD timeout_ms = 20000);

 private:
  HANDLE event_;
};

}  // namespace lodera::test::win32
