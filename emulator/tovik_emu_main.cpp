// tovik-emu: emulated Tovik adapters on sockets in one directory, driven by
// control lines on standard input (see emulator.h for the commands).
//
//   tovik-emu --dir DIR --adapter id=N[,fw=V][,name=NAME][,image=FILE] ... [--log FILE]
//             [--faults SEED:RATE] [--exit-with-stdin]
//   tovik-emu --dir DIR --replay FILE [--log FILE] [--exit-with-stdin]
//
// With --replay the adapters of a capture file (LODERA_CAPTURE) answer each
// request with the recorded reply (emulator.h, LoadReplay); at the end the
// program writes one line per adapter to standard error:
// "tovik-emu: NAME replay: served=N differed=N left=N".
//
// With --faults every adapter injects seeded faults (faults.h); at the end
// the program writes one line per adapter to standard error:
// "tovik-emu: NAME faults: refuse=N drop=N stall=N fail_read=N short=N".
//
// Prints "ready" once every socket listens; answers each control line with
// one line; ends on "quit", SIGINT or SIGTERM, removing its sockets. The end
// of standard input does not end it, so that it can run in the background,
// unless --exit-with-stdin asks for that: a parent that holds the other end of
// a pipe then takes the emulator with it however it ends.
// A bad command line ends it with status 2 before anything listens.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <lodera/spifns.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator.h"

namespace {

constexpr const char* kUsage =
    "usage: tovik-emu --dir DIR --adapter id=N[,fw=V][,name=NAME][,image=FILE] "
    "[--adapter SPEC ...] [--log FILE] [--faults SEED:RATE] [--exit-with-stdin]\n"
    "       tovik-emu --dir DIR --replay FILE [--log FILE] [--exit-with-stdin]";

constexpr const char* kDescription =
    "tovik-emu: emulated Tovik USB-to-SPI adapters, each served on a socket in DIR as the\n"
    "driver interface describes, for tests and for trying the tools without hardware.\n"
    "Prints \"ready\" once every socket listens, answers each control line on standard\n"
    "input with one line (ok, data, or \"error: \" and why), and ends on \"quit\", SIGINT\n"
    "or SIGTERM, removing its sockets. Numbers are decimal or 0x-hexadecimal.";

constexpr const char* kFooter =
    "Control lines (NAME is an adapter's name, DEVICE a chip behind it, 0 to 16):\n"
    "  unplug NAME | replug NAME         the socket goes away (its client is dropped) / comes "
    "back\n"
    "  xap NAME DEVICE running|stopped   the XAP state of the chip\n"
    "  fail-read NAME ADDRESS|off        reads covering ADDRESS answer 0x0101 with zero words\n"
    "  stall NAME MILLISECONDS           every reply is sent that much later (0 ends it)\n"
    "  bad-echo NAME on|off              the XAP state query answers 0x0500 instead of 0x0400\n"
    "  io-error NAME ERRNO               every request fails with driver status ERRNO (0 ends it)\n"
    "  peek NAME DEVICE ADDRESS COUNT    the words, upper-case hexadecimal, separated by blanks\n"
    "  poke NAME DEVICE ADDRESS WORD...  writes the words\n"
    "  stats NAME                        exchanges=N connections=N refused=N max_clients=N "
    "failed=N\n"
    "  state NAME                        id, firmware, delay, mode, SPIMUL, command bits, HVCMD,\n"
    "                                    DFU and plugged state\n"
    "  faults NAME SEED:RATE|off|pause|resume   seeded faults on, off, held or resumed\n"
    "  faults NAME                       refuse=N drop=N stall=N fail_read=N short=N\n"
    "  quit                              ok, then the program ends\n"
    "\n"
    "The log (--log FILE) has two lines per exchange, written after its reply:\n"
    "  tovik00 > 03 00 04 00 00 08 00    the request's input bytes\n"
    "  tovik00 < 08 00 02 00             the reply bytes sent\n"
    "\n"
    "With --faults the fault counts of each adapter are written to standard error at the end:\n"
    "  tovik-emu: NAME faults: refuse=N drop=N stall=N fail_read=N short=N\n"
    "\n"
    "With --replay FILE the adapters of a capture file (LODERA_CAPTURE=FILE) are served,\n"
    "each socket named after the last part of its recorded device path. The Nth request\n"
    "to an adapter gets the reply recorded for its Nth exchange; a request that differs\n"
    "is answered with driver status EIO, and standard error says where it departs:\n"
    "  tovik-emu: NAME: request N differs from the capture at byte K (0xAA where the capture has "
    "0xBB)\n"
    "At the end, per adapter: tovik-emu: NAME replay: served=N differed=N left=N";

int Usage(const std::string& why) {
  std::fprintf(stderr, "tovik-emu: %s\n%s\n", why.c_str(), kUsage);
  return 2;
}

void Answer(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The program's version and the version of the library it was built with.
std::string VersionText() {
  return std::string("tovik-emu ") + TOVIK_EMU_VERSION + " (liblodera " +
         std::to_string(spifns_get_version()) + ")";
}

}  // namespace

// The fault counts at the end, when faults were asked for.
void ReportReplay(const tovik::emu::Emulator& emulator, bool replay) {
  if (!replay) return;
  for (const std::string& name : emulator.AdapterNames()) {
    const tovik::emu::ReplayCounts counts = emulator.Replay(name);
    std::fprintf(stderr, "tovik-emu: %s replay: served=%llu differed=%llu left=%llu\n",
                 name.c_str(), static_cast<unsigned long long>(counts.served),
                 static_cast<unsigned long long>(counts.differed),
                 static_cast<unsigned long long>(counts.left));
  }
}

void ReportFaults(const tovik::emu::Emulator& emulator, bool faults) {
  if (!faults) return;
  for (const std::string& name : emulator.AdapterNames()) {
    std::fprintf(stderr, "tovik-emu: %s faults: %s\n", name.c_str(),
                 tovik::emu::FormatFaultCounts(emulator.Faults(name)).c_str());
  }
}

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> adapter_specs;
  std::string log;
  std::string fault_spec;
  std::string replay;
  bool exit_with_stdin = false;

  CLI::App app{kDescription, "tovik-emu"};
  app.footer(kFooter);
  app.set_version_flag("--version", VersionText(), "Print the version and exit");
  app.add_option("--dir", dir, "Directory of the adapters' sockets (created when needed)")
      ->type_name("DIR")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->required();
  CLI::Option* adapter_option =
      app.add_option("--adapter", adapter_specs,
                     "An adapter, once per adapter, as id=N[,fw=V][,name=NAME][,image=FILE]:\n"
                     "its id, firmware version (default 0x0200), socket name (default tovikNN,\n"
                     "NN its place) and a file of little-endian words loaded into device 0")
          ->type_name("SPEC")
          ->allow_extra_args(false);
  app.add_option("--log", log, "Append every exchange to FILE")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* faults_option =
      app.add_option("--faults", fault_spec,
                     "Seeded faults on every adapter: each connection draws a fault\n"
                     "with probability RATE from a generator seeded with SEED")
          ->type_name("SEED:RATE")
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--replay", replay,
                 "Serve the adapters of a capture file (LODERA_CAPTURE=FILE), each\n"
                 "request answered with the recorded reply")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->excludes(adapter_option)
      ->excludes(faults_option);
  app.add_flag("--exit-with-stdin", exit_with_stdin,
               "End, as on \"quit\", when standard input ends: the emulator of a\n"
               "program that holds a pipe to it ends with that program, however it ends");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Usage(e.what());
  }

  if (adapter_specs.empty() && replay.empty()) return Usage("--adapter is required");

  tovik::emu::Emulator emulator;
  std::string error;
  if (!replay.empty() && !emulator.LoadReplay(replay, &error)) {
    return Usage("--replay " + replay + ": " + error);
  }
  for (const std::string& value : adapter_specs) {
    tovik::emu::AdapterSpec spec;
    if (!tovik::emu::ParseAdapterSpec(value, spec, error) || !emulator.AddAdapter(spec, &error)) {
      return Usage("--adapter " + value + ": " + error);
    }
  }
  const bool faults = faults_option->count() > 0;
  std::uint64_t fault_seed = 0;
  double fault_rate = 0;
  if (faults && !tovik::emu::ParseFaultSpec(fault_spec, fault_seed, fault_rate, error)) {
    return Usage("--faults " + fault_spec + ": " + error);
  }
  if (!log.empty() && !emulator.SetLogFile(log, &error)) return Usage("--log: " + error);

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
      if (exit_with_stdin) break;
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
        ReportReplay(emulator, !replay.empty());
        Answer(answer);
        return 0;
      }
      Answer(answer);
    }
  }
  emulator.Stop();
  ReportFaults(emulator, faults);
  ReportReplay(emulator, !replay.empty());
  return 0;
}
