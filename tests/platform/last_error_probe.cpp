// A host program of liblodera.so that raises errors on command, for the
// tests of the per-process objects across real processes. Commands, one per
// line on standard input:
//   raise N  a read at address 0x10000 + N fails with "Invalid address" and
//            value 0x10000 + N; answers "raised PID CODE"
//   read     answers "CODE VALUE MESSAGE" of this thread's last error
//   exit     ends at once with _exit(0), without the library's unload
//   exec     replaces the process with /bin/true
// At the end of its input it closes its stream and returns 0 (the library
// is unloaded as the process ends).
#include <lodera/spifns.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  int stream = -1;
  if (spifns_stream_init(&stream) != 0) {
    std::printf("stream_init failed\n");
    return 1;
  }
  unsigned short word = 0;
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::string command(line, std::strcspn(line, "\r\n"));
    if (command.rfind("raise ", 0) == 0) {
      SpiAction read{};
      read.type = SPIACTION_READ;
      read.address =
          0x10000u + static_cast<unsigned>(std::strtoul(command.c_str() + 6, nullptr, 10));
      read.length = 1;
      read.data = &word;
      const int failed = spifns_stream_sequence(stream, &read, 1);
      std::printf("raised %d %d\n", static_cast<int>(::getpid()), failed);
    } else if (command == "read") {
      unsigned int value = 0;
      const char* message = nullptr;
      const int code = spifns_get_last_error32(&value, &message);
      std::printf("%d %u %s\n", code, value, message);
    } else if (command == "exit") {
      std::fflush(stdout);
      ::_exit(0);
    } else if (command == "exec") {
      std::fflush(stdout);
      ::execl("/bin/true", "true", static_cast<char*>(nullptr));
      return 2;
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  spifns_stream_close(stream);
  return 0;
}
