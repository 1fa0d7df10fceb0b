/*
 * Starts the running test program a second time in a named role and lets the two processes meet
 * through named events. Start puts the parent's process id into the environment before
 * CreateProcess, RunChildRole picks the role out of the child's argv, and UniqueName builds the
 * same name on both sides from that id. A ChildProcess owns its process handle, and destroying it
 * ends a child that still runs.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace lodera::test::win32 {
namespace {

// The parent's id, passed to children in the environment so that both
// derive the same unique names.
constexpr char kParentVariable[] = "LODERA_TEST_PARENT";

std::string Quote(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::wstring Widen(const std::string& text) {
  std::wstring wide;
  // Going through unsigned char keeps a signed char from being sign-extended: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace

std::string UniqueName(const std::string& text) {
  const char* parent = std::getenv(kParentVariable);
  const unsigned long id = parent != nullptr ? std::strtoul(parent, nullptr, 10)
                                             : static_cast<unsigned long>(GetCurrentProcessId());
  return "lodera-test-" + std::to_string(id) + "-" + text;
}

ChildProcess ChildProcess::Start(const std::string& role, const std::vector<std::string>& args) {
  char program[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, program, MAX_PATH);
  std::string command = Quote(program) + " --child " + Quote(role);
  for (const std::string& arg : args) command += " " + Quote(arg);

  // A child that starts a further child finds the variable set and passes on the first parent's
  // id. Both copies are written because getenv reads the C runtime's environment while
  // CreateProcess hands on the Win32 one.
  if (std::getenv(kParentVariable) == nullptr) {
    const std::string id = std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableA(kParentVariable, id.c_str());
    _putenv_s(kParentVariable, id.c_str());
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  ChildProcess child;
  if (!CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    ADD_FAILURE() << "CreateProcess failed with " << GetLastError();
    return child;
  }
  CloseHandle(info.hThread);
  child.process_ = info.hProcess;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // The swap leaves the previous process with `other`, whose destructor then ends it.
  std::swap(process_, other.process_);
  return *this;
}

ChildProcess::~ChildProcess() {
  if (process_ == nullptr) return;
  // A zero timeout only polls. TerminateProcess does not wait for the end, so up to five seconds
  // are allowed before the handle is closed.
  if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
  }
  CloseHandle(process_);
}

int ChildProcess::Wait(DWORD timeout_ms) {
  if (process_ == nullptr) return -1;
  if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return static_cast<int>(code);
}

bool RunChildRole(int argc, char** argv, const std::map<std::string, ChildRole>& roles,
                  int& exit_code) {
  if (argc < 3 || std::string(argv[1]) != "--child") return false;
  const auto role = roles.find(argv[2]);
  if (role == roles.end()) {
    std::fprintf(stderr, "unknown child role %s\n", argv[2]);
    exit_code = 98;
    return true;
  }
  exit_code = role->second(std::vector<std::string>(argv + 3, argv + argc));
  return true;
}

// Whichever side comes first creates the event and the other opens the same one. Manual reset
// keeps it signalled, so a Set before WaitFor is not missed.
NamedEvent::NamedEvent(const std::string& name)
    : event_(CreateEventW(nullptr, TRUE, FALSE, Widen(name).c_str())) {}

NamedEvent::~NamedEvent() {
  if (event_ != nullptr) CloseHandle(event_);
}

void NamedEvent::Set() {
  SetEvent(event_);
}

bool NamedEvent::WaitFor(DWORD timeout_ms) {
  return event_ != nullptr && WaitForSingleObject(event_, timeout_ms) == WAIT_OBJECT_0;
}

}  // namespace lodera::test::win32
