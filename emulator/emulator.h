// The emulated Tovik adapter behind the POSIX driver interface: each adapter
// is a firmware model (firmware.h) served on a SOCK_SEQPACKET socket in one
// directory, one client at a time. tovik-emu is a thin program around this
// class; tests and spitool --emulate use it in-process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"

namespace tovik::emu {

struct AdapterSpec {
  std::uint32_t id = 0;
  std::uint16_t firmware = 0x0200;
  std::string name;   // default "tovikNN", NN its place among the adapters
  std::string image;  // optional file of little-endian words loaded into device 0
};

// Parses "id=N[,fw=V][,name=NAME][,image=FILE]"; numbers decimal or 0x-hex.
bool ParseAdapterSpec(std::string_view text, AdapterSpec& spec, std::string& error);

struct AdapterStats {
  std::uint64_t exchanges = 0;       // requests answered
  std::uint64_t connections = 0;     // clients accepted
  std::uint64_t refused = 0;         // opens answered busy
  std::uint64_t max_clients = 0;     // most clients connected at once (2 once one was refused)
  std::uint64_t failed_replies = 0;  // failure codes, failed reads, driver failure statuses
};

// The counters as the control command "stats NAME" answers them:
// "exchanges=N connections=N refused=N max_clients=N failed=N".
std::string FormatStats(const AdapterStats& stats);

// What a replayed adapter did with its recorded exchanges (LoadReplay).
struct ReplayCounts {
  std::uint64_t served = 0;    // requests that matched and got the recorded answer
  std::uint64_t differed = 0;  // requests that departed from the capture (answered EIO)
  std::uint64_t left = 0;      // recorded exchanges no request came for
};

class Emulator {
 public:
  Emulator();
  ~Emulator();  // stops and removes the sockets
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Before Start. An empty name gets "tovikNN".
  bool AddAdapter(AdapterSpec spec, std::string* error = nullptr);
  // Before Start: adds one adapter per device path of a capture file
  // (LODERA_CAPTURE), its socket named after the path's last component, that
  // answers each request with the recorded reply, in the recorded order (the
  // Nth request to an adapter meets its Nth recorded exchange), also a
  // recorded failure: a busy open, a driver status, a time-out. A request
  // that differs from the recorded one is answered with driver status EIO
  // and reported on standard error with the first byte where it departs:
  //   "tovik-emu: NAME: request N differs from the capture at byte K (...)"
  bool LoadReplay(const std::string& capture_file, std::string* error = nullptr);
  ReplayCounts Replay(std::string_view name) const;
  // Appends "NAME > bytes" / "NAME < bytes" lines. The lines of an exchange
  // are written after its reply has been sent (a reply held back by a stall:
  // once it is sent or dropped), within 5 ms and together with those of the
  // exchanges around it, so that the log never slows the client down and
  // costs few writes; a reader that has the reply waits for its lines, or
  // gives any control line first: its answer comes after the lines of every
  // exchange replied to before it. Stop writes what is left.
  bool SetLogFile(const std::string& path, std::string* error = nullptr);

  // Creates `dir` if needed and listens on every adapter's socket.
  bool Start(const std::string& dir, std::string* error = nullptr);
  void Stop();
  const std::string& directory() const;

  // One control line as tovik-emu reads it on standard input ("unplug NAME",
  // "peek NAME DEVICE ADDRESS COUNT", ...); returns the answer line without
  // its line break: "ok", the words of peek, or "error: ...". Takes effect
  // before it returns (while running, the server thread performs it).
  //   unplug NAME | replug NAME          the socket goes away / comes back
  //   xap NAME DEVICE running|stopped
  //   fail-read NAME ADDRESS|off         reads covering ADDRESS answer 0x0101
  //   stall NAME MS                      delay every reply by MS (0 ends it)
  //   bad-echo NAME on|off               the XAP state query answers 0x0500
  //   io-error NAME ERRNO                the driver fails every request with
  //                                      status ERRNO (0 ends it)
  //   peek NAME DEVICE ADDRESS COUNT     -> "XXXX XXXX ..." (upper-case hex)
  //   poke NAME DEVICE ADDRESS WORD...
  //   stats NAME                         -> FormatStats()
  //   faults NAME                        -> FormatFaultCounts() of the faults injected
  //   faults NAME SEED:RATE|off|pause|resume   seeded faults (faults.h) on, off, held
  //                                      back for a while (the draws stay reproducible)
  //   state NAME                         -> "id=0x... fw=0x... delay=N mode=spi|jtag
  //                                          spimul=N read_bits=0x... write_bits=0x...
  //                                          hvcmd=off|0xAAAA,0xBBBB dfu=yes|no plugged=yes|no"
  //   quit                               -> "ok"; QuitRequested() turns true
  // Numbers are decimal or 0x hexadecimal.
  std::string Control(std::string_view line);

  AdapterStats Stats(std::string_view name) const;

  // Seeded faults on every adapter (faults.h), each drawing its own sequence
  // from `seed`; a rate of 0 ends them. Faults(NAME) counts what was injected.
  void SetFaults(std::uint64_t seed, double rate);
  FaultCounts Faults(std::string_view name) const;
  std::vector<std::string> AdapterNames() const;

  // The socket path of an adapter ("DIR/NAME"); empty for an unknown name.
  std::string SocketPath(std::string_view name) const;

  // True once the control line "quit" was given; tovik-emu then stops.
  bool QuitRequested() const;

  // The log lines kept in memory, oldest first, and a way to forget them
  // between steps of a test. They are complete by the time a client has its
  // reply: the lines are kept under the same lock as the reply is sent.
  std::vector<std::string> LogLines() const;
  void ClearLog();
  // Whether lines are kept in memory (default false: a long-running
  // tovik-emu must not grow; the tests' emulator keeps them). The log file,
  // when set, is always written.
  void KeepLog(bool keep);
  // The kept lines hold at most this much text; the oldest go first.
  static constexpr std::size_t kKeptLogBytes = 16u << 20;
  void LimitLog(std::size_t max_bytes);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::emu
