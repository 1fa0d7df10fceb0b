/*
 * Signal handlers and the main program share two flags and a fixed path buffer: a handler either
 * raises g_interrupted or ends the process, while the program polls Interrupted() and registers
 * its temporary file.
 */
#include "interrupt.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace spitool {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_have_temporary = 0;
char g_temporary[4096];

// Only async-signal-safe calls: unlink, signal, raise.
void RemoveTemporaryAndDie(int number) {
  if (g_have_temporary != 0) unlink(g_temporary);
  // With the default action back, the raised signal itself ends the process.
  std::signal(number, SIG_DFL);
  std::raise(number);
}

extern "C" void OnInterrupt(int number) {
  if (g_interrupted != 0) {
    RemoveTemporaryAndDie(number);
    return;
  }
  g_interrupted = 1;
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
}

bool Interrupted() {
  return g_interrupted != 0;
}

void SetTemporaryFile(const char* path) {
  // Lowered first, so that null or a path of 4096 bytes or more leaves nothing registered.
  g_have_temporary = 0;
  if (path == nullptr || std::strlen(path) >= sizeof g_temporary) return;
  std::memcpy(g_temporary, path, std::strlen(path) + 1);
  g_have_temporary = 1;
}

}  // namespace spitool
