// The socket server around the firmware model: one SOCK_SEQPACKET socket per
// adapter, served by one thread per Emulator with poll(). The wire format is
// docs/driver-interface.md; the firmware's answers are firmware.h's.
//
// Every socket is touched by the server thread only, so that a descriptor is
// never closed while poll() waits on it: control lines are queued for that
// thread, which performs them between two polls and wakes the caller.
//
// The server is meant to cost about what a minimal driver costs: one poll
// list kept for the life of the thread, one accept per connection, and the
// exchange log formatted only when a file or a test reads it, written after
// the reply has gone out, a few milliseconds' worth at a time.
#include "emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "capture_reader.h"
#include "control_line.h"
#include "device/byte_order.h"
#include "device/opcodes.h"
#include "faults.h"
#include "firmware.h"

namespace tovik::emu {
namespace {

using lodera::bytes::GetLe16;
using lodera::bytes::GetLe32;
using lodera::bytes::PutLe32;

constexpr std::size_t kStatusSize = 4;
constexpr std::size_t kRequestHead = 8;
constexpr std::size_t kMaxInput = 4 + 65535;  // header + the largest send length
constexpr std::size_t kMaxOutput = 65535;     // the largest reply length

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends "NAME > 03 00 04" and a line break, as the exchange log writes it.
// Written into room made once, since a full packet is three thousand
// characters.
void AppendLogLine(std::string& out, const std::string& name, const char* direction,
                   const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  out += name;
  out += direction;
  std::size_t at = out.size();
  out.resize(at + (size > 0 ? 3 * size - 1 : 0) + 1);
  char* text = out.data() + at;
  for (std::size_t i = 0; i < size; ++i) {
    *text++ = kDigits[data[i] >> 4];
    *text++ = kDigits[data[i] & 15];
    *text++ = ' ';
  }
  if (size > 0) --text;  // no blank after the last byte
  *text = '\n';
}

// The exchanges of a capture file with one device path, in their order.
struct ReplayScript {
  std::string device_path;
  std::vector<lodera::capture::Exchange> exchanges;
  std::size_t next = 0;
  ReplayCounts counts;
};

struct Adapter {
  std::string name;
  std::string path;
  std::unique_ptr<FirmwareState> firmware;
  bool plugged = true;
  int listener = -1;
  // The socket file this emulator bound, so that it unlinks its own only:
  // the path may have been taken over since (another driver started on the
  // same directory after this one was stopped).
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  int client = -1;
  std::uint32_t stall_ms = 0;
  std::uint32_t io_error = 0;         // the driver fails every request with this status
  std::uint64_t driver_failures = 0;  // requests answered with a non-zero status
  // A reply held back by a stall; dropped when its client goes away.
  bool pending = false;
  bool pending_leave = false;
  long long pending_due = 0;
  std::vector<std::uint8_t> pending_message;
  std::string pending_log;  // its log lines, written once it is sent or dropped
  AdapterStats stats;
  FaultPlan faults;                               // seeded faults (faults.h), off by default
  FaultKind connection_fault = FaultKind::kNone;  // drawn for the current client
  // --replay: the recorded exchanges with this adapter, answered in order
  // instead of the firmware model's answers.
  std::unique_ptr<ReplayScript> replay;
};

}  // namespace

struct Emulator::Impl {
  // Guards every member below. Taken by the server thread while it handles
  // events (never while it polls) and by callers of the public methods; no
  // other lock is held when it is taken.
  mutable std::mutex mutex;
  std::condition_variable job_done;
  std::vector<std::unique_ptr<Adapter>> adapters;
  std::string dir;
  int log_fd = -1;            // --log: opened for appending
  std::string log_unwritten;  // lines for log_fd, written by FlushLog
  long long log_due = 0;      // when the oldest of them must be written
  bool keep_log = false;
  std::size_t log_limit = Emulator::kKeptLogBytes;
  std::size_t kept_bytes = 0;  // text in log_lines
  std::deque<std::string> log_lines;
  std::string log_text;  // the lines of the exchange being logged
  bool running = false;
  bool stopping = false;
  bool quit = false;
  int wake[2] = {-1, -1};
  std::thread thread;

  struct Job {
    std::string line;
    std::string answer;
    bool done = false;
  };
  std::deque<Job*> jobs;

  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(kRequestHead + kMaxInput + 1);
  std::vector<std::uint8_t> tx = std::vector<std::uint8_t>(kStatusSize + kMaxOutput);

  // The adapter's place, which tells its faults from the others' of one seed.
  std::uint64_t IndexOf(const Adapter& adapter) const {
    std::uint64_t index = 0;
    while (index < adapters.size() && adapters[index].get() != &adapter) ++index;
    return index;
  }

  Adapter* Find(std::string_view name) {
    for (auto& a : adapters) {
      if (a->name == name) return a.get();
    }
    return nullptr;
  }

  // Whether anyone reads the exchange log; nothing is formatted otherwise.
  bool Logging() const { return log_fd >= 0 || keep_log; }

  // The lines of one exchange ("NAME > ..." and, when a reply went out,
  // "NAME < ..."), formatted into `out`.
  void FormatExchange(std::string& out, const Adapter& a, const std::uint8_t* input,
                      std::size_t input_size, const std::uint8_t* reply, std::size_t reply_size,
                      bool replied) const {
    out.clear();
    AppendLogLine(out, a.name, " > ", input, input_size);
    if (replied) AppendLogLine(out, a.name, " < ", reply, reply_size);
  }

  // The log file gets its lines in few writes: those of the exchanges of a
  // few milliseconds (or of one big batch) together, since each write to a
  // file costs about as much as an exchange.
  static constexpr long long kLogDelayMs = 5;
  static constexpr std::size_t kLogBatchBytes = 64 * 1024;

  void FlushLog() {
    for (std::size_t at = 0; log_fd >= 0 && at < log_unwritten.size();) {
      ssize_t n = ::write(log_fd, log_unwritten.data() + at, log_unwritten.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    log_unwritten.clear();
  }

  // Hands formatted lines to the log file (written within kLogDelayMs) and
  // to the kept lines, of which the oldest go once they pass the limit.
  void WriteLog(const std::string& text) {
    if (log_fd >= 0) {
      if (log_unwritten.empty()) log_due = NowMs() + kLogDelayMs;
      log_unwritten += text;
      if (log_unwritten.size() >= kLogBatchBytes) FlushLog();
    }
    if (!keep_log) return;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      log_lines.emplace_back(text, at, end - at);
      kept_bytes += end - at;
      at = end + 1;
    }
    while (kept_bytes > log_limit && !log_lines.empty()) {
      kept_bytes -= log_lines.front().size();
      log_lines.pop_front();
    }
  }

  // A held-back reply that leaves (sent or dropped) takes its lines along.
  void EndPending(Adapter& a) {
    if (!a.pending) return;
    a.pending = false;
    WriteLog(a.pending_log);
    a.pending_log.clear();
  }

  // Whether a driver serves the socket at `path`: one answers a connect (or
  // has a full queue), where a socket left by a driver that died refuses it.
  static bool Answers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool answers =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN || errno == EPROTOTYPE;
    ::close(fd);
    return answers;
  }

  // Closes the listener and removes the socket file, if it still is the one
  // this emulator bound.
  static void Unbind(Adapter& a) {
    if (a.listener < 0) return;
    CloseFd(a.listener);
    struct stat info {};
    if (::lstat(a.path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == a.socket_dev && info.st_ino == a.socket_ino) {
      ::unlink(a.path.c_str());
    }
  }

  bool Listen(Adapter& a, std::string* error) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (a.path.size() >= sizeof address.sun_path) {
      if (error) *error = "socket path too long: " + a.path;
      CloseFd(fd);
      return false;
    }
    std::memcpy(address.sun_path, a.path.c_str(), a.path.size() + 1);
    // A socket left behind by an emulator that was killed would block bind;
    // one that a running driver serves is not ours to take.
    struct stat info {};
    if (::lstat(a.path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      if (Answers(a.path)) {
        if (error) *error = a.path + ": another driver is serving this socket";
        CloseFd(fd);
        return false;
      }
      ::unlink(a.path.c_str());
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::lstat(a.path.c_str(), &info) != 0 || ::listen(fd, 64) != 0) {
      if (error) *error = a.path + ": " + std::strerror(errno);
      CloseFd(fd);
      return false;
    }
    a.listener = fd;
    a.socket_dev = info.st_dev;
    a.socket_ino = info.st_ino;
    MakeStateDirectory(a.path, info);
    return true;
  }

  // The adapter's state directory (docs/driver-interface.md): beside the
  // socket, owned like it, open to exactly the classes of users that may
  // connect to it (sticky when that is everybody). Made again whenever the
  // socket is, and given the socket's mode then; what the library keeps in
  // it stays.
  static void MakeStateDirectory(const std::string& socket_path, const struct stat& socket) {
    const std::string dir = socket_path + ".state";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    mode_t mode = 0700;
    if ((socket.st_mode & 020) != 0) mode |= 070;
    if ((socket.st_mode & 002) != 0) mode |= 01007;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (info.st_uid != socket.st_uid || info.st_gid != socket.st_gid) {
      if (::lchown(dir.c_str(), socket.st_uid, socket.st_gid) != 0) return;
    }
    ::chmod(dir.c_str(), mode);
  }

  // The client went away: a reply still held back for it is dropped, and
  // an adapter that was about to leave (DFU) leaves now.
  void DropClient(Adapter& a) {
    CloseFd(a.client);
    bool leave = a.pending && a.pending_leave;
    EndPending(a);
    if (leave) Leave(a);
  }

  // The adapter leaves the bus: its socket goes away with its client.
  // The socket goes first, then its client: a client that sees its
  // connection drop and looks for the adapter finds it gone, as after a real
  // unplug, never a socket that is still there but takes no requests.
  void Leave(Adapter& a) {
    Unbind(a);
    EndPending(a);
    CloseFd(a.client);
    a.plugged = false;
  }

  static bool ClientGone(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  static bool SendStatus(int fd, std::uint32_t status) {
    std::uint8_t message[kStatusSize];
    PutLe32(message, status);
    return ::send(fd, message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof message);
  }

  // Turns a new connection away busy. A request the client sent right behind
  // its connect is dropped unseen; it is read off first, because a socket
  // closed with unread messages resets its peer, which would then see the
  // reset before the busy answer.
  void Refuse(int fd) {
    SendStatus(fd, EBUSY);
    while (::recv(fd, rx.data(), rx.size(), MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
  }

  // One connection per call: poll reports the listener again while more
  // are waiting.
  void Accept(Adapter& a) {
    int fd = ::accept4(a.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: the connection has gone meanwhile
    // A client that has just closed must not make the next one busy: the
    // next holder of the adapter's mutex connects right after it.
    if (a.client >= 0 && ClientGone(a.client)) DropClient(a);
    if (a.client >= 0) {
      // Two clients were connected at once; the newcomer is turned away.
      a.stats.max_clients = std::max<std::uint64_t>(a.stats.max_clients, 2);
      Refuse(fd);
      ++a.stats.refused;
      return;
    }
    if (a.replay && a.replay->next < a.replay->exchanges.size() &&
        a.replay->exchanges[a.replay->next].reply.result ==
            static_cast<std::uint8_t>(lodera::capture::Result::kOpenFailed)) {
      // The recorded exchange found the adapter busy: so does this one.
      ++a.replay->next;
      ++a.replay->counts.served;
      Refuse(fd);
      return;
    }
    const FaultKind fault = a.faults.Draw();
    if (fault == FaultKind::kRefuse) {
      a.faults.Count(fault);  // counted before the client can see it
      Refuse(fd);
      return;
    }
    if (!SendStatus(fd, 0)) {
      ::close(fd);
      return;
    }
    a.connection_fault = fault;
    a.client = fd;
    ++a.stats.connections;
    a.stats.max_clients = std::max<std::uint64_t>(a.stats.max_clients, 1);
    // A client that sends its request right behind the connect, without
    // waiting for the open answer, is served now rather than after one more
    // poll; otherwise the receive finds nothing and the poll waits for it.
    Serve(a);
  }

  void SendReply(Adapter& a, const std::uint8_t* message, std::size_t size, bool leave) {
    // An adapter that leaves is gone from the directory before its client
    // sees the reply, so that a discovery right after it no longer lists it.
    if (leave) Unbind(a);
    if (::send(a.client, message, size, MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(size)) {
      CloseFd(a.client);
    }
    if (leave) Leave(a);
  }

  void Serve(Adapter& a) {
    ssize_t n = ::recv(a.client, rx.data(), rx.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      DropClient(a);
      return;
    }
    std::size_t size = static_cast<std::size_t>(n);
    std::uint32_t status = 0;
    std::size_t input_size = 0;
    const std::uint8_t* input = rx.data() + kRequestHead;
    std::size_t reply_size = 0;
    bool leave = false;
    bool stall_replay = false;
    if (size > rx.size()) {
      status = EMSGSIZE;
    } else if (size < kRequestHead || GetLe32(rx.data()) != lodera::tovik::kControlCode) {
      status = EINVAL;
    } else {
      input_size = size - kRequestHead;
      std::size_t output = std::min<std::size_t>(GetLe32(rx.data() + 4), kMaxOutput);
      if (a.io_error != 0) {
        status = a.io_error;
      } else if (a.replay) {
        reply_size =
            ReplayStep(a, input, input_size, tx.data() + kStatusSize, output, status, stall_replay);
      } else {
        StepResult step =
            FirmwareStep(*a.firmware, input, input_size, tx.data() + kStatusSize, output);
        reply_size = step.reply_size;
        leave = step.leave;
      }
    }
    bool stall_fault = false;
    if (FaultKind fault = std::exchange(a.connection_fault, FaultKind::kNone);
        fault != FaultKind::kNone && status == 0 && !leave) {
      if (fault == FaultKind::kFailRead &&
          !a.faults.FailOneReadRecord(input, input_size, tx.data() + kStatusSize, reply_size)) {
        fault = FaultKind::kShort;
      }
      if (fault == FaultKind::kShort && reply_size == 0) fault = FaultKind::kDrop;
      if (fault == FaultKind::kShort) reply_size = a.faults.ShortLength(reply_size);
      stall_fault = fault == FaultKind::kStall;
      a.faults.Count(fault);
      if (fault == FaultKind::kDrop) {
        ++a.stats.exchanges;
        DropClient(a);
        if (Logging()) {
          FormatExchange(log_text, a, input, input_size, nullptr, 0, false);
          WriteLog(log_text);
        }
        return;
      }
    }
    ++a.stats.exchanges;
    if (status != 0) ++a.driver_failures;
    a.stats.failed_replies = a.firmware->failures + a.driver_failures;
    PutLe32(tx.data(), status);
    std::size_t message_size = kStatusSize + reply_size;
    if (a.stall_ms > 0 || stall_fault || stall_replay) {
      a.pending = true;
      a.pending_leave = leave;
      a.pending_due = NowMs() + (stall_fault || stall_replay ? FaultPlan::kStallMs : a.stall_ms);
      a.pending_message.assign(tx.data(), tx.data() + message_size);
      if (Logging()) {
        FormatExchange(a.pending_log, a, input, input_size, tx.data() + kStatusSize, reply_size,
                       true);
      }
      return;
    }
    SendReply(a, tx.data(), message_size, leave);
    // The client already has its reply; the log follows.
    if (Logging()) {
      FormatExchange(log_text, a, input, input_size, tx.data() + kStatusSize, reply_size, true);
      WriteLog(log_text);
    }
  }

  // The recorded answer to the adapter's next request: its reply bytes
  // (their number returned), or a driver status; a request that is not the
  // recorded one is answered EIO and reported on standard error with the
  // first byte where it departs.
  std::size_t ReplayStep(Adapter& a, const std::uint8_t* input, std::size_t input_size,
                         std::uint8_t* reply, std::size_t capacity, std::uint32_t& status,
                         bool& stall) {
    ReplayScript& script = *a.replay;
    const std::size_t number = script.next + 1;
    if (script.next >= script.exchanges.size()) {
      ++script.counts.differed;
      std::fprintf(stderr, "tovik-emu: %s: request %zu is beyond the capture, which holds %zu\n",
                   a.name.c_str(), number, script.exchanges.size());
      status = EIO;
      return 0;
    }
    const lodera::capture::Exchange& recorded = script.exchanges[script.next++];
    const std::vector<std::uint8_t>& expected = recorded.request.data;
    std::size_t at = 0;
    while (at < input_size && at < expected.size() && input[at] == expected[at]) ++at;
    if (at < input_size || at < expected.size()) {
      ++script.counts.differed;
      if (at < input_size && at < expected.size()) {
        std::fprintf(stderr,
                     "tovik-emu: %s: request %zu differs from the capture at byte %zu "
                     "(0x%02X where the capture has 0x%02X)\n",
                     a.name.c_str(), number, at, input[at], expected[at]);
      } else {
        std::fprintf(stderr,
                     "tovik-emu: %s: request %zu differs from the capture at byte %zu "
                     "(%zu bytes where the capture has %zu)\n",
                     a.name.c_str(), number, at, input_size, expected.size());
      }
      status = EIO;
      return 0;
    }
    ++script.counts.served;
    using lodera::capture::Result;
    const Result result = static_cast<Result>(recorded.reply.result);
    if (!recorded.has_reply || result == Result::kCompleted) {
      const std::vector<std::uint8_t>& bytes = recorded.reply.data;
      const std::size_t size = std::min(bytes.size(), capacity);
      std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size), reply);
      return size;
    }
    if (result == Result::kTimedOut) {
      stall = true;  // answered after the client's time-out, as it was
      return 0;
    }
    // The recorded system error, when it is an errno value.
    const std::uint32_t error = recorded.reply.system_error;
    status = (recorded.reply.flags & lodera::capture::kFlagErrno) != 0 && error > 0 && error < 4096
                 ? error
                 : EIO;
    return 0;
  }

  std::string Execute(std::string_view line);
  void Loop();
};

std::string Emulator::Impl::Execute(std::string_view line) {
  ControlLine parsed;
  std::string bad;
  if (!ParseControlLine(line, parsed, bad)) return bad;
  const std::vector<std::string_view>& w = parsed.words;
  const std::string_view cmd = parsed.command();
  if (cmd == "quit") {
    quit = true;
    return "ok";
  }
  Adapter* a = Find(w[1]);
  if (a == nullptr) return ControlError("no adapter " + std::string(w[1]));
  FirmwareState& fw = *a->firmware;

  std::uint64_t device = 0, address = 0, value = 0;

  if (cmd == "unplug") {
    Leave(*a);
    return "ok";
  }
  if (cmd == "replug") {
    if (a->plugged) return "ok";
    FirmwareReplug(fw);
    a->plugged = true;
    std::string error;
    if (running && !Listen(*a, &error)) {
      a->plugged = false;
      return ControlError(error);
    }
    return "ok";
  }
  if (cmd == "stats") return FormatStats(a->stats);
  if (cmd == "faults") {
    if (w.size() == 2) return FormatFaultCounts(a->faults.counts());
    if (w[2] == "off" || w[2] == "pause" || w[2] == "resume") {
      if (w[2] == "off") a->faults.Configure(0, 0.0);
      a->faults.Pause(w[2] == "pause");
      return "ok";
    }
    std::uint64_t seed = 0;
    double rate = 0;
    std::string why;
    if (!ParseFaultSpec(w[2], seed, rate, why)) return ControlError(why);
    a->faults.Configure(seed, rate, IndexOf(*a));
    return "ok";
  }
  if (cmd == "state") {
    AdapterState state;
    state.id = fw.id;
    state.firmware = fw.firmware;
    state.delay = fw.delay;
    state.jtag = fw.mode == 1;
    state.spimul = fw.spimul;
    state.read_bits = fw.read_bits;
    state.write_bits = fw.write_bits;
    state.hvcmd_ready = fw.hvcmd_ready;
    state.hvcmd_values[0] = fw.hvcmd_values[0];
    state.hvcmd_values[1] = fw.hvcmd_values[1];
    state.in_dfu = fw.in_dfu;
    state.plugged = a->plugged;
    return FormatState(state);
  }
  if (cmd == "stall" || cmd == "io-error") {
    if (!ControlNumber(w[2], 0xFFFFFFFFu, "number", value, bad)) return bad;
    (cmd == "stall" ? a->stall_ms : a->io_error) = static_cast<std::uint32_t>(value);
    return "ok";
  }
  if (cmd == "bad-echo") {
    if (w[2] != "on" && w[2] != "off") return ControlError("usage: bad-echo NAME on|off");
    fw.faults.bad_echo = w[2] == "on";
    return "ok";
  }
  if (cmd == "fail-read") {
    if (w[2] == "off") {
      fw.faults.fail_read = false;
      return "ok";
    }
    if (!ControlNumber(w[2], 0xFFFF, "address", address, bad)) return bad;
    fw.faults.fail_read = true;
    fw.faults.fail_read_address = static_cast<std::uint16_t>(address);
    return "ok";
  }
  // The rest name a chip.
  if (!ControlNumber(w[2], kChipCount - 1, "device", device, bad)) return bad;
  Chip& chip = fw.chips[device];
  if (cmd == "xap") {
    if (w[3] != "running" && w[3] != "stopped") {
      return ControlError("usage: xap NAME DEVICE running|stopped");
    }
    chip.xap_stopped = w[3] == "stopped";
    return "ok";
  }
  if (!ControlNumber(w[3], 0xFFFF, "address", address, bad)) return bad;
  if (cmd == "peek") {
    if (!ControlNumber(w[4], kChipWords, "count", value, bad)) return bad;
    if (value == 0) return ControlError("bad count 0");
    std::vector<std::uint16_t> words(value);
    for (std::uint64_t i = 0; i < value; ++i) {
      words[i] = chip.memory[static_cast<std::uint16_t>(address + i)];
    }
    return HexWords(words);
  }
  // poke: check every word before writing any, and that they all fit: the
  // memory ends at 0xFFFF, and a write past it must not land at 0.
  std::vector<std::uint16_t> words;
  for (std::size_t i = 4; i < w.size(); ++i) {
    if (!ControlNumber(w[i], 0xFFFF, "word", value, bad)) return bad;
    words.push_back(static_cast<std::uint16_t>(value));
  }
  if (address + words.size() > kChipWords) {
    return ControlError(std::to_string(words.size()) + " words from " + std::string(w[3]) +
                        " pass the end of memory (0xFFFF)");
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    chip.memory[static_cast<std::uint16_t>(address + i)] = words[i];
  }
  return "ok";
}

void Emulator::Impl::Loop() {
  // Entry 0 is the wake pipe; adapter i has entry 1 + 2i for its client (the
  // first, so that its hang-up is seen before a new connection) and 2 + 2i
  // for its listener. The adapters are fixed once running, so the list is
  // made once and its entries follow the descriptors in place (-1: none).
  std::vector<pollfd> fds(1 + 2 * adapters.size());
  fds[0] = pollfd{wake[0], POLLIN, 0};
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    // A control line is answered after the log lines of every exchange
    // replied to before it, so that its answer marks a point up to which the
    // log file is complete.
    if (!jobs.empty()) FlushLog();
    while (!jobs.empty()) {
      Job* job = jobs.front();
      jobs.pop_front();
      job->answer = Execute(job->line);
      job->done = true;
      job_done.notify_all();
    }
    if (stopping) return;

    // Replies whose stall is over, and log lines that have waited enough.
    long long now = 0;
    long long next_due = -1;
    if (!log_unwritten.empty()) {
      now = NowMs();
      if (log_due <= now) {
        FlushLog();
      } else {
        next_due = log_due;
      }
    }
    for (auto& a : adapters) {
      if (!a->pending) continue;
      if (now == 0) now = NowMs();
      if (a->pending_due <= now) {
        SendReply(*a, a->pending_message.data(), a->pending_message.size(), a->pending_leave);
        EndPending(*a);
      } else if (next_due < 0 || a->pending_due < next_due) {
        next_due = a->pending_due;
      }
    }

    for (std::size_t i = 0; i < adapters.size(); ++i) {
      const Adapter& a = *adapters[i];
      // A client whose reply is held back is not read meanwhile.
      fds[1 + 2 * i] = pollfd{a.client, static_cast<short>(a.pending ? 0 : POLLIN), 0};
      fds[2 + 2 * i] = pollfd{a.listener, POLLIN, 0};
    }
    int timeout = next_due < 0 ? -1 : static_cast<int>(std::max(0LL, next_due - now));

    lock.unlock();
    int ready = ::poll(fds.data(), fds.size(), timeout);
    lock.lock();
    if (ready <= 0) continue;

    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      continue;  // the jobs may change the sockets: poll anew afterwards
    }
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      Adapter& a = *adapters[i];
      const pollfd& client = fds[1 + 2 * i];
      if (client.revents != 0 && a.client == client.fd) {  // else closed meanwhile
        if (client.revents & POLLIN) {
          Serve(a);
        } else if (client.revents & (POLLHUP | POLLERR | POLLNVAL)) {
          DropClient(a);
        }
      }
      const pollfd& listener = fds[2 + 2 * i];
      if (listener.revents != 0 && a.listener == listener.fd) Accept(a);
    }
  }
}

Emulator::Emulator() : impl_(std::make_unique<Impl>()) {}

Emulator::~Emulator() {
  Stop();
  CloseFd(impl_->log_fd);
}

bool Emulator::AddAdapter(AdapterSpec spec, std::string* error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (impl_->running) return fail("adapters are added before Start");
  if (spec.name.empty()) {
    char name[32];
    std::snprintf(name, sizeof name, "tovik%02zu", impl_->adapters.size());
    spec.name = name;
  }
  if (impl_->Find(spec.name) != nullptr) return fail("duplicate adapter name " + spec.name);
  auto adapter = std::make_unique<Adapter>();
  adapter->firmware = std::make_unique<FirmwareState>();
  FirmwareReset(*adapter->firmware, spec.id, spec.firmware);
  if (!spec.image.empty()) {
    std::ifstream file(spec.image, std::ios::binary);
    if (!file) return fail("cannot read image " + spec.image);
    std::vector<char> data((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    if (data.size() % 2 != 0 || data.size() > 2 * kChipWords) {
      return fail("image " + spec.image + " is not at most 65536 little-endian words");
    }
    for (std::size_t i = 0; i < data.size() / 2; ++i) {
      adapter->firmware->chips[0].memory[i] =
          GetLe16(reinterpret_cast<const std::uint8_t*>(data.data()) + 2 * i);
    }
  }
  adapter->name = spec.name;
  adapter->pending_message.reserve(kStatusSize + kMaxOutput);
  impl_->adapters.push_back(std::move(adapter));
  return true;
}

bool Emulator::LoadReplay(const std::string& capture_file, std::string* error) {
  std::vector<lodera::capture::Record> records;
  std::string why;
  if (!lodera::capture::ReadCaptureFile(capture_file, records, why)) {
    if (records.empty()) {
      if (error) *error = why;
      return false;
    }
    // A file cut at its end (a host killed in a write) still replays what
    // came before.
    std::fprintf(stderr, "tovik-emu: %s; replaying the exchanges before it\n", why.c_str());
  }
  std::vector<std::unique_ptr<ReplayScript>> scripts;
  for (lodera::capture::Exchange& exchange : lodera::capture::PairExchanges(records)) {
    ReplayScript* script = nullptr;
    for (auto& known : scripts) {
      if (known->device_path == exchange.request.device_path) script = known.get();
    }
    if (script == nullptr) {
      scripts.push_back(std::make_unique<ReplayScript>());
      script = scripts.back().get();
      script->device_path = exchange.request.device_path;
    }
    script->exchanges.push_back(std::move(exchange));
  }
  if (scripts.empty()) {
    if (error) *error = capture_file + " holds no exchange";
    return false;
  }
  for (auto& script : scripts) {
    // The socket is named after the device path's last component.
    const std::size_t slash = script->device_path.find_last_of("/\\");
    AdapterSpec spec;
    spec.name =
        slash == std::string::npos ? script->device_path : script->device_path.substr(slash + 1);
    if (spec.name.empty() || spec.name == "." || spec.name == "..") {
      if (error) *error = "cannot name an adapter after the device path " + script->device_path;
      return false;
    }
    if (!AddAdapter(spec, error)) return false;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->adapters.back()->replay = std::move(script);
  }
  return true;
}

ReplayCounts Emulator::Replay(std::string_view name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Adapter* a = impl_->Find(name);
  if (a == nullptr || !a->replay) return {};
  ReplayCounts counts = a->replay->counts;
  counts.left = a->replay->exchanges.size() - a->replay->next;
  return counts;
}

bool Emulator::SetLogFile(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  impl_->FlushLog();
  CloseFd(impl_->log_fd);
  impl_->log_fd = fd;
  return true;
}

bool Emulator::Start(const std::string& dir, std::string* error) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& m = *impl_;
  if (m.running) {
    if (error) *error = "already running";
    return false;
  }
  // Like mkdir -p: a test or a service names a directory that may not exist yet.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      if (error) *error = part + ": " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  m.dir = dir;
  for (auto& a : m.adapters) a->path = dir + "/" + a->name;
  for (auto& a : m.adapters) {
    if (a->plugged && !m.Listen(*a, error)) {
      for (auto& b : m.adapters) {
        Impl::Unbind(*b);
      }
      return false;
    }
  }
  if (::pipe2(m.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  m.running = true;
  m.stopping = false;
  m.thread = std::thread([&m] { m.Loop(); });
  return true;
}

void Emulator::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.running) return;
    m.stopping = true;
  }
  char byte = 1;
  (void)!::write(m.wake[1], &byte, 1);
  m.thread.join();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (auto& a : m.adapters) {
    CloseFd(a->client);
    m.EndPending(*a);
    Impl::Unbind(*a);
  }
  m.FlushLog();
  CloseFd(m.wake[0]);
  CloseFd(m.wake[1]);
  m.running = false;
  m.stopping = false;
}

const std::string& Emulator::directory() const {
  return impl_->dir;
}

std::string Emulator::Control(std::string_view line) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mutex);
  if (!m.running || m.stopping) return m.Execute(line);
  Impl::Job job;
  job.line = std::string(line);
  m.jobs.push_back(&job);
  char byte = 1;
  (void)!::write(m.wake[1], &byte, 1);
  m.job_done.wait(lock, [&] { return job.done; });
  return job.answer;
}

void Emulator::SetFaults(std::uint64_t seed, double rate) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& a : impl_->adapters) a->faults.Configure(seed, rate, impl_->IndexOf(*a));
}

FaultCounts Emulator::Faults(std::string_view name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Adapter* a = impl_->Find(name);
  return a != nullptr ? a->faults.counts() : FaultCounts{};
}

AdapterStats Emulator::Stats(std::string_view name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Adapter* a = impl_->Find(name);
  return a != nullptr ? a->stats : AdapterStats{};
}

std::vector<std::string> Emulator::AdapterNames() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> names;
  for (auto& a : impl_->adapters) names.push_back(a->name);
  return names;
}

std::string Emulator::SocketPath(std::string_view name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Adapter* a = impl_->Find(name);
  if (a == nullptr) return {};
  return impl_->dir.empty() ? a->name : impl_->dir + "/" + a->name;
}

bool Emulator::QuitRequested() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->quit;
}

std::vector<std::string> Emulator::LogLines() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return std::vector<std::string>(impl_->log_lines.begin(), impl_->log_lines.end());
}

void Emulator::ClearLog() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log_lines.clear();
  impl_->kept_bytes = 0;
}

void Emulator::KeepLog(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->keep_log = keep;
}

void Emulator::LimitLog(std::size_t max_bytes) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log_limit = max_bytes;
}

}  // namespace tovik::emu
