// The emulated Tovik adapter behind the POSIX driver interface: each adapter
// is a firmware model (firmware.h) served on a SOCK_SEQPACKET socket in one
// directory, one client at a time. tovik-emu is a thin program around this
// class; tests and spitool --emulate use it in-process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  std::uint64_t exchanges = 0;        // requests answered
  std::uint64_t connections = 0;      // clients accepted
  std::uint64_t refused = 0;          // opens answered busy
  std::uint64_t max_clients = 0;      // most clients connected at once
  std::uint64_t failed_replies = 0;   // replies with a failure code
};

class Emulator {
 public:
  Emulator();
  ~Emulator();  // stops and removes the sockets
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Before Start. An empty name gets "tovikNN".
  bool AddAdapter(AdapterSpec spec, std::string* error = nullptr);
  // Appends "NAME > bytes" / "NAME < bytes" lines; both lines of an exchange
  // are written and flushed before its reply is sent.
  bool SetLogFile(const std::string& path, std::string* error = nullptr);

  // Creates `dir` if needed and listens on every adapter's socket.
  bool Start(const std::string& dir, std::string* error = nullptr);
  void Stop();
  const std::string& directory() const;

  // One control line as tovik-emu reads it on standard input ("unplug NAME",
  // "peek NAME DEVICE ADDRESS COUNT", ...); returns the answer line without
  // its line break: "ok", the words of peek, or "error: ...".
  std::string Control(std::string_view line);

  AdapterStats Stats(std::string_view name) const;
  std::vector<std::string> AdapterNames() const;

  // Every log line so far (also kept when no log file is set), and a way to
  // forget them between steps of a test.
  std::vector<std::string> LogLines() const;
  void ClearLog();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::emu
