// A host started with descriptor 2 closed, whose logging thread keeps writing
// to it (as a daemon's log call does): says on standard output what
// descriptor 2 is once the library has loaded ("fd2 null", "fd2 closed" or
// "fd2 other"), selects port 0 and sets SPI_DELAY to 37, says "ready", and
// keeps the stream open until a line comes on standard input.
#include <fcntl.h>
#include <lodera/spifns.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/actions.h"

namespace {

const char* Descriptor2() {
  struct stat fd2 {};
  struct stat null {};
  if (::fstat(2, &fd2) != 0) return "closed";
  if (::stat("/dev/null", &null) != 0) return "other";
  return S_ISCHR(fd2.st_mode) && fd2.st_rdev == null.st_rdev ? "null" : "other";
}

}  // namespace

int main() {
  std::printf("fd2 %s\n", Descriptor2());
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    static const char kLine[] = "LOG LINE from the host\n";
    while (!stop.load()) {
      if (::write(2, kLine, sizeof kLine - 1) < 0) std::this_thread::yield();
    }
  });
  int stream = -1;
  int failed = spifns_stream_init(&stream);
  if (failed == 0) {
    const SpiAction settings[] = {lodera::test::SetVar("SPIPORT", "0"),
                                  lodera::test::SetVar("SPI_DELAY", "37")};
    failed = spifns_stream_sequence(stream, const_cast<SpiAction*>(settings), 2);
  }
  std::printf("%s\n", failed == 0 ? "ready" : "failed");
  std::fflush(stdout);
  // Waits for the test's word on standard input, or for its end.
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) line[0] = '\0';
  stop.store(true);
  logger.join();
  if (stream >= 0) spifns_stream_close(stream);
  return failed;
}
