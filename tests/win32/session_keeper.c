/* Keeps the build's Wine session, and with it the emulated Tovik driver,
 * alive between the test programs of one suite run, so that each program
 * does not pay for (and race with) a session start and stop of its own.
 * wine-run starts it in the background; it ends by itself after the given
 * number of seconds (0: at once, which only brings the session up). */
#include <windows.h>

#include <stdlib.h>

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 60;
  if (seconds < 0 || seconds > 3600) seconds = 60;
  Sleep((DWORD)seconds * 1000u);
  return 0;
}
