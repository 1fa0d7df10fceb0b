// A host program of liblodera.so for the tests of the per-user namespace:
// one stream, driven by commands, one per line, each answered by one line:
//   set NAME VALUE   a sequence of one set-variable action  -> ok | failed CODE MESSAGE
//   get NAME         spifns_stream_getvar                    -> ok VALUE
//   read ADDRESS     a sequence reading one word             -> ok XXXX | failed CODE MESSAGE
//   scribble         writes a line to descriptors 1 and 2, as a host's
//                    printf would                            -> ok
//   reads MS         reads word 0x10 for MS milliseconds     -> ok N busy B failed F
//   daemonize        forks: the parent closes its stream and ends at once,
//                    the child answers and serves the rest   -> ok
//   discover-fork    the stream is opened anew (discovery) on one thread
//                    while another forks                     -> ok fork_ms=N init=0|1
//   pid              its process id                          -> ok PID
// It ends at the end of its input, closing its stream.
//
//   namespace_host [--closed-std]
//
// With --closed-std it talks on descriptors 10 (commands) and 11 (answers)
// and closes 0, 1 and 2 before the library does anything, as a host that
// cron or a supervisor started without them.
#include <lodera/spifns.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int g_stream = -1;

std::string Failed() {
  const char* message = nullptr;
  const int code = spifns_get_last_error32(nullptr, &message);
  return "failed " + std::to_string(code) + " " + (message != nullptr ? message : "");
}

std::string Run(SpiAction& action) {
  spifns_clear_last_error();
  return spifns_stream_sequence(g_stream, &action, 1) == 0 ? "ok" : Failed();
}

std::string Answer(const std::string& command) {
  if (command.rfind("set ", 0) == 0) {
    const std::size_t blank = command.find(' ', 4);
    if (blank == std::string::npos) return "usage";
    const std::string name = command.substr(4, blank - 4);
    const std::string value = command.substr(blank + 1);
    SpiAction action{};
    action.type = SPIACTION_SETVAR;
    action.name = name.c_str();
    action.value = value.c_str();
    return Run(action);
  }
  if (command.rfind("get ", 0) == 0) {
    return std::string("ok ") + spifns_stream_getvar(g_stream, command.c_str() + 4);
  }
  if (command.rfind("read ", 0) == 0) {
    unsigned short word = 0;
    SpiAction action{};
    action.type = SPIACTION_READ;
    action.address = static_cast<unsigned>(std::strtoul(command.c_str() + 5, nullptr, 0));
    action.length = 1;
    action.data = &word;
    std::string answer = Run(action);
    if (answer == "ok") {
      char hex[8];
      std::snprintf(hex, sizeof hex, " %04X", word);
      answer += hex;
    }
    return answer;
  }
  if (command == "scribble") {
    static const char kLine[] = "a host's own output\n";
    (void)!::write(1, kLine, sizeof kLine - 1);
    (void)!::write(2, kLine, sizeof kLine - 1);
    return "ok";
  }
  if (command.rfind("reads ", 0) == 0) {
    const auto until = Clock::now() + std::chrono::milliseconds(std::atoi(command.c_str() + 6));
    unsigned short word = 0;
    SpiAction action{};
    action.type = SPIACTION_READ;
    action.address = 0x10;
    action.length = 1;
    action.data = &word;
    long reads = 0, busy = 0, failed = 0;
    while (Clock::now() < until) {
      ++reads;
      if (spifns_stream_sequence(g_stream, &action, 1) == 0) continue;
      (spifns_get_last_error32(nullptr, nullptr) == 515 ? busy : failed) += 1;
    }
    return "ok " + std::to_string(reads) + " busy " + std::to_string(busy) + " failed " +
           std::to_string(failed);
  }
  if (command == "daemonize") {
    const pid_t child = ::fork();
    if (child < 0) return "failed fork";
    if (child > 0) {
      // The parent of a daemon: closes what it opened and is gone.
      spifns_stream_close(g_stream);
      ::_exit(0);
    }
    // The child lets the parent's close happen first, as it would.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return "ok";
  }
  if (command == "discover-fork") {
    // The stream closes, so that the next one discovers the adapters again.
    spifns_stream_close(g_stream);
    g_stream = -1;
    int init = -1;
    std::thread opener([&] { init = spifns_stream_init(&g_stream); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    const auto fork_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (child > 0) ::waitpid(child, nullptr, 0);
    opener.join();
    return "ok fork_ms=" + std::to_string(fork_ms.count()) + " init=" + std::to_string(init);
  }
  if (command == "pid") return "ok " + std::to_string(::getpid());
  return "unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  int in = 0;
  int out = 1;
  if (argc > 1 && std::strcmp(argv[1], "--closed-std") == 0) {
    if (::dup2(0, 10) != 10 || ::dup2(1, 11) != 11) return 2;
    ::close(0);
    ::close(1);
    ::close(2);
    in = 10;
    out = 11;
  }
  if (spifns_stream_init(&g_stream) != 0) {
    const std::string line = Failed() + "\n";
    (void)!::write(out, line.data(), line.size());
    return 1;
  }
  std::FILE* commands = ::fdopen(in, "r");
  if (commands == nullptr) return 2;
  char line[512];
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    const std::string answer = Answer(std::string(line, std::strcspn(line, "\r\n"))) + "\n";
    if (::write(out, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
  }
  spifns_stream_close(g_stream);
  return 0;
}
