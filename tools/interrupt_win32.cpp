// The Windows form of interrupt.h. Console events arrive on a thread of their
// own, not as signals: the first Ctrl-C only sets the flag, as SIGINT does;
// a second Ctrl-C, Ctrl-Break, or the console being closed, the user logging
// off or the system shutting down ends the process at once, after removing
// the temporary file of an output in progress. The exit statuses are those a
// POSIX shell reports for SIGINT and SIGTERM, so that scripts see the same.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "interrupt.h"

namespace spitool {
namespace {

constexpr UINT kExitSecondInterrupt = 130;  // 128 + SIGINT
constexpr UINT kExitTerminated = 143;       // 128 + SIGTERM

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_waiting{false};
// The note of the current wait, guarded by the temporary file's lock.
std::string* g_note = nullptr;

// How long a library call may go on after a Ctrl-C before the run ends.
constexpr DWORD kGraceMilliseconds = 150;

// The temporary file, guarded by its lock: the handler thread reads it while
// the main thread may be setting it.
SRWLOCK g_temporary_lock = SRWLOCK_INIT;
std::wstring* g_temporary = nullptr;

void RemoveTemporaryAndExit(UINT status) {
  AcquireSRWLockExclusive(&g_temporary_lock);
  // The file is open for writing on the main thread; it was opened to allow
  // deletion, so it goes away with the last handle, at the exit below.
  if (g_temporary != nullptr) DeleteFileW(g_temporary->c_str());
  ReleaseSRWLockExclusive(&g_temporary_lock);
  ExitProcess(status);
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT && !g_interrupted.exchange(true)) {
    // This thread is the system's own: it may wait while the main thread's
    // call to the library goes on.
    if (!g_waiting.load()) return TRUE;
    Sleep(kGraceMilliseconds);
    if (!g_waiting.load()) return TRUE;
    AcquireSRWLockExclusive(&g_temporary_lock);
    if (g_note != nullptr) {
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_note->data(), static_cast<DWORD>(g_note->size()),
                &written, nullptr);
    }
    ReleaseSRWLockExclusive(&g_temporary_lock);
    RemoveTemporaryAndExit(kExitSecondInterrupt);
  }
  RemoveTemporaryAndExit(event == CTRL_C_EVENT ? kExitSecondInterrupt : kExitTerminated);
  return TRUE;
}

}  // namespace

void InstallInterruptHandler() {
  // A program started in a new process group has Ctrl-C turned off; spitool
  // stops a transfer in order on it wherever it was started from.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() {
  return g_interrupted.load();
}

void SetTemporaryFile(const char* path) {
  std::wstring* next = nullptr;
  if (path != nullptr) {
    const int size = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (size > 0) {
      next = new std::wstring(static_cast<std::size_t>(size), L'\0');
      MultiByteToWideChar(CP_ACP, 0, path, -1, next->data(), size);
      next->resize(static_cast<std::size_t>(size - 1));
    }
  }
  AcquireSRWLockExclusive(&g_temporary_lock);
  std::wstring* previous = g_temporary;
  g_temporary = next;
  ReleaseSRWLockExclusive(&g_temporary_lock);
  delete previous;
}

AdapterWait::AdapterWait(const std::string& note) {
  auto* next = new std::string("spitool: " + note + "\n");
  AcquireSRWLockExclusive(&g_temporary_lock);
  std::string* previous = g_note;
  g_note = next;
  ReleaseSRWLockExclusive(&g_temporary_lock);
  delete previous;
  g_waiting.store(true);
}

AdapterWait::~AdapterWait() {
  g_waiting.store(false);
}

}  // namespace spitool
