#include "interrupt.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace spitool {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_have_temporary = 0;
char g_temporary[4096];
volatile std::sig_atomic_t g_waiting = 0;
char g_note[2048];
std::size_t g_note_length = 0;

// How long a library call may go on after a Ctrl-C before the run ends.
constexpr long kGraceMicroseconds = 150 * 1000;

// Only async-signal-safe calls: unlink, signal, raise.
void RemoveTemporaryAndDie(int number) {
  if (g_have_temporary != 0) unlink(g_temporary);
  std::signal(number, SIG_DFL);
  std::raise(number);
}

extern "C" void OnInterrupt(int number) {
  if (g_interrupted != 0) {
    RemoveTemporaryAndDie(number);
    return;
  }
  g_interrupted = 1;
  if (g_waiting != 0) {
    itimerval grace{};
    grace.it_value.tv_usec = kGraceMicroseconds;
    setitimer(ITIMER_REAL, &grace, nullptr);
  }
}

// The grace after a Ctrl-C ran out with the adapter call still waiting.
extern "C" void OnGraceOver(int) {
  if (g_waiting == 0) return;
  if (g_note_length > 0) {
    const ssize_t ignored = write(2, g_note, g_note_length);
    (void)ignored;
  }
  if (g_have_temporary != 0) unlink(g_temporary);
  _exit(130);
}

extern "C" void OnTerminate(int number) {
  RemoveTemporaryAndDie(number);
}

}  // namespace

void InstallInterruptHandler() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnTerminate);
  std::signal(SIGHUP, OnTerminate);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGALRM, OnGraceOver);
}

AdapterWait::AdapterWait(const std::string& note) {
  g_waiting = 0;
  const std::string line = "spitool: " + note + "\n";
  g_note_length = std::min(line.size(), sizeof g_note);
  std::memcpy(g_note, line.data(), g_note_length);
  g_waiting = 1;
  // A Ctrl-C that came just before the wait began.
  if (g_interrupted != 0) {
    itimerval grace{};
    grace.it_value.tv_usec = kGraceMicroseconds;
    setitimer(ITIMER_REAL, &grace, nullptr);
  }
}

AdapterWait::~AdapterWait() {
  g_waiting = 0;
}

bool Interrupted() {
  return g_interrupted != 0;
}

void SetTemporaryFile(const char* path) {
  g_have_temporary = 0;
  if (path == nullptr || std::strlen(path) >= sizeof g_temporary) return;
  std::memcpy(g_temporary, path, std::strlen(path) + 1);
  g_have_temporary = 1;
}

}  // namespace spitool
