// What the emulated adapter costs per exchange, next to a minimal blocking
// driver loop that answers the same requests on the same kind of socket.
//
// Every server is a process of its own: the minimal loop (forked from this
// program, written as a C driver would be: accept, open answer, request,
// reply, hang-up, close, with a canned answer), and tovik-emu, with and
// without --log, once per program given with --emu (the built one by
// default; pass an older build too to compare). One bare client in this
// process makes the exchanges the library makes (connect, open answer,
// request, reply, close). The variants take turns in rounds, so that the
// load of the machine falls on all of them alike; each figure is the median
// over the rounds of the server's CPU time (all its threads, from
// /proc/PID/task/*/schedstat) per exchange, and each ratio the median over the
// rounds of that time divided by the minimal driver's in the same round.
//
// It also reports each server's resident memory at the start and after the
// last round, which must stay flat however many exchanges it has answered.
//
//   bench_emulator [--emu PATH]... [--exchanges N] [--rounds R]
//
// N (default 100000) is the number of 1-word reads per variant, split over
// R rounds (default 100); a fifth as many 505-word reads (1016-byte replies,
// where formatting the log costs most) and 1-word reads sent "early", right
// behind the connect before the open answer is read (a client may do that
// to save a round trip), are measured the same way.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/byte_order.h"
#include "device/opcodes.h"
#include "support/emu_process.h"

namespace {

using lodera::bytes::GetLe32;
using lodera::bytes::PutBe16;
using lodera::bytes::PutLe16;
using lodera::bytes::PutLe32;

// ---------------------------------------------------------------------------
// The minimal driver: one client at a time, blocking calls, no log, no
// model behind it. Its reply is the read's answer code followed by zeros.

void MinimalDriver(int listener) {
  static unsigned char request[8 + 65540];
  static unsigned char reply[4 + 65536];
  for (;;) {
    int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    unsigned char status[4] = {0, 0, 0, 0};
    if (send(client, status, 4, MSG_NOSIGNAL) == 4) {
      for (;;) {
        ssize_t n = recv(client, request, sizeof request, 0);
        if (n < 8) break;  // hang-up
        std::uint32_t output = GetLe32(request + 4);
        if (output > 65536) output = 65536;
        memset(reply, 0, 4 + output);
        if (output >= 2) {
          reply[4] = request[13];  // the opcode's high byte: the answer code
        }
        if (send(client, reply, 4 + output, MSG_NOSIGNAL) < 0) break;
      }
    }
    close(client);
  }
}

int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return fd;
}

// ---------------------------------------------------------------------------
// The client: one exchange as the library makes it, on a new connection.

struct Request {
  const char* name;
  std::uint16_t words;
  bool behind_connect;  // sent before the open answer is read
  std::vector<unsigned char> message;
  std::size_t reply_size;
};

Request MakeRead(const char* name, std::uint16_t words, bool behind_connect = false) {
  Request r{name, words, behind_connect, std::vector<unsigned char>(8 + 4 + 7), 0};
  unsigned char* packet = r.message.data() + 8;
  const std::uint16_t reply_length = static_cast<std::uint16_t>(6 + 2 * words);
  PutLe32(r.message.data(), lodera::tovik::kControlCode);
  PutLe32(r.message.data() + 4, reply_length);
  PutLe16(packet, 7);  // send length: the zero byte, the opcode, address and count
  PutLe16(packet + 2, reply_length);
  packet[4] = 0;
  PutBe16(packet + 5, lodera::tovik::kOpReadMemory);
  PutBe16(packet + 7, 0x1000);
  PutBe16(packet + 9, words);
  r.reply_size = 4 + reply_length;
  return r;
}

bool Exchange(const std::string& path, const Request& request) {
  static unsigned char reply[4 + 65536];
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  auto open_answer = [&] { return recv(fd, reply, 4, 0) == 4 && GetLe32(reply) == 0; };
  auto send_request = [&] {
    return send(fd, request.message.data(), request.message.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.message.size());
  };
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (request.behind_connect) {
    ok = ok && send_request() && open_answer();
  } else {
    ok = ok && open_answer() && send_request();
  }
  ok = ok && recv(fd, reply, sizeof reply, 0) == static_cast<ssize_t>(request.reply_size) &&
       GetLe32(reply) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// ---------------------------------------------------------------------------
// Measuring a server process.

// Nanoseconds on a CPU of every thread of `pid` so far.
double CpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    double ns = 0;
    if (stat >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

// Resident memory of `pid` in kilobytes.
long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Server {
  std::string label;
  std::string socket;
  pid_t pid = -1;
  std::unique_ptr<lodera::test::EmulatorProcess> emu;  // tovik-emu variants
  long rss_start_kb = 0;
  // Per round and request kind: CPU ns per exchange, and exchanges that failed.
  std::vector<std::vector<double>> cpu_per_exchange;
  long failures = 0;
  long exchanges = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string DefaultEmu(const char* argv0) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : argv0;
  return path.substr(0, path.rfind('/')) + "/../emulator/tovik-emu";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> emus;
  long exchanges = 100000;
  int rounds = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--emu" && i + 1 < argc) {
      emus.push_back(argv[++i]);
    } else if (arg == "--exchanges" && i + 1 < argc) {
      exchanges = std::atol(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--emu PATH]... [--exchanges N] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  if (emus.empty()) emus.push_back(DefaultEmu(argv[0]));
  if (exchanges < rounds || rounds < 1) return 2;
  signal(SIGPIPE, SIG_IGN);

  char root_pattern[] = "/tmp/lodera-bench-XXXXXX";
  if (mkdtemp(root_pattern) == nullptr) return 1;
  const std::string root = root_pattern;

  const std::vector<Request> requests = {MakeRead("read 1 word", 1),
                                         MakeRead("read 505 words", 505),
                                         MakeRead("1 word, early", 1, true)};
  // The share of the exchanges each request kind gets.
  const long fifth = std::max(1L, exchanges / rounds / 5);
  const std::vector<long> per_round = {exchanges / rounds, fifth, fifth};

  std::vector<Server> servers;
  {
    Server minimal;
    minimal.label = "minimal driver";
    minimal.socket = root + "/minimal";
    int listener = Listen(minimal.socket);
    minimal.pid = fork();
    if (minimal.pid == 0) MinimalDriver(listener);
    close(listener);
    servers.push_back(std::move(minimal));
  }
  for (std::size_t e = 0; e < emus.size(); ++e) {
    for (bool log : {false, true}) {
      Server server;
      const std::string name = "emu" + std::to_string(e) + (log ? "log" : "");
      server.label = "tovik-emu" + std::string(emus.size() > 1 ? " #" + std::to_string(e) : "") +
                     (log ? " --log" : "");
      server.socket = root + "/" + name;
      std::vector<std::string> args = {"--dir", root, "--adapter", "id=1000,name=" + name};
      if (log) {
        args.push_back("--log");
        args.push_back(root + "/" + name + ".log");
      }
      server.emu = std::make_unique<lodera::test::EmulatorProcess>();
      std::string error;
      if (!server.emu->Start(args, &error, 10000, emus[e])) {
        std::fprintf(stderr, "%s: %s\n", emus[e].c_str(), error.c_str());
        return 1;
      }
      server.pid = server.emu->pid();
      servers.push_back(std::move(server));
    }
  }

  // A short warm-up, then the memory each server starts from.
  for (Server& s : servers) {
    for (int i = 0; i < 200; ++i) Exchange(s.socket, requests[0]);
    s.rss_start_kb = RssKb(s.pid);
    s.cpu_per_exchange.assign(requests.size(), {});
  }

  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < requests.size(); ++k) {
      for (Server& s : servers) {
        const double before = CpuNs(s.pid);
        for (long i = 0; i < per_round[k]; ++i) {
          if (!Exchange(s.socket, requests[k])) ++s.failures;
        }
        s.exchanges += per_round[k];
        s.cpu_per_exchange[k].push_back((CpuNs(s.pid) - before) /
                                        static_cast<double>(per_round[k]));
      }
    }
  }

  std::printf("tovik-emu against a minimal blocking driver loop, %d interleaved rounds\n", rounds);
  std::printf("server CPU per exchange (median of the rounds), and resident memory\n\n");
  std::printf("%-22s", "server");
  for (const Request& r : requests) std::printf(" | %14s  ratio", r.name);
  std::printf(" | exchanges | RSS start  RSS end | failed\n");
  for (const Server& s : servers) {
    std::printf("%-22s", s.label.c_str());
    for (std::size_t k = 0; k < requests.size(); ++k) {
      const double cpu = Median(s.cpu_per_exchange[k]);
      // The ratio pairs each round with the minimal driver's of the same
      // round, which ran under the same load.
      std::vector<double> ratios;
      for (std::size_t r = 0; r < s.cpu_per_exchange[k].size(); ++r) {
        const double base = servers[0].cpu_per_exchange[k][r];
        if (base > 0) ratios.push_back(s.cpu_per_exchange[k][r] / base);
      }
      std::printf(" | %11.2f us  %5.2f", cpu / 1000, Median(ratios));
    }
    std::printf(" | %9ld | %6ld kB %6ld kB | %ld\n", s.exchanges, s.rss_start_kb, RssKb(s.pid),
                s.failures);
  }

  for (Server& s : servers) {
    if (s.emu) {
      s.emu->Command("quit");
      s.emu->Wait(5000);
    } else {
      kill(s.pid, SIGTERM);
      waitpid(s.pid, nullptr, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
