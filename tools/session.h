// One spitool run's connection to an adapter, built only on the public
// interface: a stream, the variable settings of the command line, and, with
// --emulate, an emulated adapter served in a private socket directory when no
// adapter is plugged in. Failures are printed with the library's last error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lodera/spifns.h"
#include "progress.h"

namespace tovik::emu {
class Emulator;
}

namespace spitool {

// Exit statuses: an operation failed, or the command line was wrong.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct GlobalOptions {
  std::string port = "0";            // SPIPORT: a port number or an adapter id
  std::optional<std::string> clock;  // SPICLOCK
  std::optional<std::string> delay;  // SPI_DELAY
  std::optional<std::string> mode;   // TOVIKMODE, "SPI" or "JTAG"
  // SPIMUL. Always sent: the adapter keeps its device number from earlier
  // runs, while a new stream starts at device 0 and would otherwise report
  // and use a different device than the adapter does.
  std::string device = "0";
  bool trace = false;
  bool quiet = false;
  bool emulate = false;
  std::string emulate_spec;  // "id=N,fw=V", as tovik-emu's --adapter takes it
};

struct Port {
  int number;
  std::string name;
};

// Words per sequence call of a long transfer: eight full adapter packets, so
// that each call keeps the adapter busy while progress stays fine-grained.
constexpr std::uint32_t kReadChunkWords = 8 * 505;
constexpr std::uint32_t kWriteChunkWords = 8 * 504;

class Session {
 public:
  explicit Session(const GlobalOptions& options);
  ~Session();  // closes the stream, stops the emulated adapter, removes its directory
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; with --emulate and no adapter present, starts the
  // emulated adapter first. Prints the failure and returns false.
  bool Open();
  // Open, then one sequence setting SPIPORT and whatever the global options
  // give (mode, clock, delay, device), followed by `extra` name/value pairs.
  bool Select(const std::vector<std::pair<std::string, std::string>>& extra = {});

  std::vector<Port> Ports() const;
  int stream() const { return stream_; }
  const GlobalOptions& options() const { return options_; }
  bool emulating() const { return emulator_ != nullptr; }
  tovik::emu::Emulator* emulator() const { return emulator_.get(); }
  // Requests the emulated adapter has answered so far; 0 when not emulating.
  std::uint64_t EmulatedExchanges() const;
  // Exchanges that the last Read or Write took on the emulated adapter.
  std::uint64_t last_transfer_exchanges() const { return last_transfer_exchanges_; }

  // Chunked transfers with progress (shown only above one chunk).
  bool Read(std::uint32_t address, std::uint32_t count, std::vector<std::uint16_t>& words,
            const std::string& label);
  bool Write(std::uint32_t address, const std::vector<std::uint16_t>& words,
             const std::string& label);

  // A variable read back. Reads that talk to the adapter (SPI_DELAY,
  // SPICLOCK) still return a text when they fail, so failure is judged by
  // whether a new last error was recorded.
  bool GetVar(const std::string& name, std::string& value);

  // Prints "spitool: CONTEXT: error CODE: MESSAGE" from the last error, with
  // a hint when no adapter is present; returns kExitFailure.
  int Fail(const std::string& context) const;
  // Prints a message of spitool's own (no library error behind it).
  // How to get an adapter, when none is present.
  void Hint() const;
  static int Complain(const std::string& message, int status = kExitFailure);
  void Info(const std::string& line) const;  // stdout, unless --quiet

 private:
  bool StartEmulator();
  bool Interrupted(const std::string& label) const;
  // One chunked transfer in either direction: a sequence of one action per
  // chunk, stopping at an interrupt or the first failure.
  bool Transfer(SpiAction::SpiActionType type, std::uint32_t address, std::uint32_t count,
                std::uint32_t chunk_words, std::uint16_t* data, const std::string& label);

  GlobalOptions options_;
  int stream_ = -1;
  std::unique_ptr<tovik::emu::Emulator> emulator_;
  std::string emulator_dir_;
  std::uint64_t last_transfer_exchanges_ = 0;
};

// Completes an --emulate value ("fw=0x0105" gets the default id 1000) and
// checks it; false with the reason when it does not parse.
bool CompleteEmulatedAdapter(std::string& spec, std::string& error);

// Installs the SIGINT handler that lets long transfers stop between chunks
// (a second interrupt ends the process at once), and ignores SIGPIPE.
void InstallInterruptHandler();

// Case-insensitive name look-ups in the library's variable table.
std::vector<std::string> SettableVariables();
std::vector<std::string> ReadableVariables();
std::optional<std::string> CanonicalName(const std::string& name,
                                         const std::vector<std::string>& names);

}  // namespace spitool
