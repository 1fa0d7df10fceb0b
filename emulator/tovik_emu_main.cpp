// tovik-emu: emulated Tovik adapters on sockets in one directory, driven by
// control lines on standard input (see emulator.h for the commands).
//
//   tovik-emu --dir DIR --adapter id=N[,fw=V][,name=NAME][,image=FILE] ... [--log FILE]
//             [--faults SEED:RATE]
//
// With --faults every adapter injects seeded faults (faults.h); at the end
// the program writes one line per adapter to standard error:
// "tovik-emu: NAME faults: refuse=N drop=N stall=N fail_read=N short=N".
//
// Prints "ready" once every socket listens; answers each control line with
// one line; ends on "quit", SIGINT or SIGTERM, removing its sockets. The end
// of standard input does not end it, so that it can run in the background.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "emulator.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "tovik-emu: %s\n"
               "usage: tovik-emu --dir DIR --adapter id=N[,fw=V][,name=NAME][,image=FILE] "
               "[--adapter SPEC ...] [--log FILE] [--faults SEED:RATE]\n",
               why);
  return 2;
}

void Answer(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// The fault counts at the end, when faults were asked for.
void ReportFaults(const tovik::emu::Emulator& emulator, bool faults) {
  if (!faults) return;
  for (const std::string& name : emulator.AdapterNames()) {
    std::fprintf(stderr, "tovik-emu: %s faults: %s\n", name.c_str(),
                 tovik::emu::FormatFaultCounts(emulator.Faults(name)).c_str());
  }
}

int main(int argc, char** argv) {
  tovik::emu::Emulator emulator;
  bool faults = false;
  std::uint64_t fault_seed = 0;
  double fault_rate = 0;
  std::string dir;
  int adapters = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage("emulated Tovik adapters");
      return 0;
    }
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    std::string error;
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--adapter") {
      tovik::emu::AdapterSpec spec;
      if (!tovik::emu::ParseAdapterSpec(value, spec, error) || !emulator.AddAdapter(spec, &error)) {
        return Usage(("--adapter " + value + ": " + error).c_str());
      }
      ++adapters;
    } else if (arg == "--faults") {
      if (!tovik::emu::ParseFaultSpec(value, fault_seed, fault_rate, error)) {
        return Usage(("--faults " + value + ": " + error).c_str());
      }
      faults = true;
    } else if (arg == "--log") {
      if (!emulator.SetLogFile(value, &error)) return Usage(("--log: " + error).c_str());
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (dir.empty()) return Usage("--dir is required");
  if (adapters == 0) return Usage("at least one --adapter is required");

  // The signals arrive through a descriptor, blocked in every thread (the
  // emulator's thread inherits the mask), so that the sockets are removed
  // by an orderly Stop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) return Usage(std::strerror(errno));

  if (faults) emulator.SetFaults(fault_seed, fault_rate);
  std::string error;
  if (!emulator.Start(dir, &error)) {
    std::fprintf(stderr, "tovik-emu: %s\n", error.c_str());
    return 1;
  }
  Answer("ready");

  std::string pending;
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {input_open ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    char buffer[4096];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_open = false;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string answer = emulator.Control(line);
      if (emulator.QuitRequested()) {
        emulator.Stop();
        ReportFaults(emulator, faults);
        Answer(answer);
        return 0;
      }
      Answer(answer);
    }
  }
  emulator.Stop();
  ReportFaults(emulator, faults);
  return 0;
}
