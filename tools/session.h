// spitool's connection to an adapter, built only on the public interface:
// one stream for the whole run (a `run` script's commands share it), the
// variable settings of the command line, and, with --emulate, an emulated
// adapter served in a private socket directory when no adapter is plugged
// in. Failures are printed with the library's last error and a hint at what
// to do about the usual causes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lodera/spifns.h"
#include "packing.h"
#include "progress.h"

namespace tovik::emu {
class Emulator;
}

namespace spitool {

struct SessionOptions {
  bool emulate = false;
  std::string emulate_spec;  // "id=N,fw=V", as tovik-emu's --adapter takes it
  bool trace = false;
  bool quiet = false;
};

// One variable set through a set-variable action, with the step it is when
// it fails ("selecting the adapter (--port 1000)", "set SPIMUL=3").
struct Setting {
  std::string name;
  std::string value;
  std::string step;
};

struct Port {
  int number;
  std::string name;
  // The id the library knows the adapter by: its own id, or its port number
  // when it did not answer its id request, or when its id is below 32 or
  // repeats another adapter's.
  std::uint32_t id = 0;
  // Whether the adapter answered (Session::Ports asks when discovery left
  // any doubt).
  bool answering = true;
  bool known_by_port = false;  // id is the port number
};

// Packets per sequence call of a long transfer: eight, so that each call
// keeps the adapter busy while progress stays fine-grained. Output that is
// written as it arrives goes one packet at a time, so that a reader that
// went away is noticed after at most one more exchange.
constexpr std::uint32_t kReadPacketWords = SPIFNS_READ_PIECE_WORDS;
constexpr std::uint32_t kWritePacketWords = SPIFNS_WRITE_PIECE_WORDS;
constexpr std::uint32_t kPacketsPerCall = 8;
constexpr std::uint32_t kReadChunkWords = kPacketsPerCall * kReadPacketWords;
constexpr std::uint32_t kWriteChunkWords = kPacketsPerCall * kWritePacketWords;

// Where a transfer that stopped left the chip's memory: the words it moved,
// those of the call that failed (which may have been moved in part), and
// those it never sent.
struct TransferReport {
  std::vector<RunSpan> done;
  std::vector<RunSpan> unsure;
  std::vector<RunSpan> not_done;
};

// "0x0000 to 0x0FFF (4096 words)", the first few of them, and how many more.
std::string SpanText(const std::vector<RunSpan>& spans);

// What a write that stopped left in the chip: "write: the chip now holds
// part of the image; written: ...; perhaps written ...; not written: ...".
std::string PartialWriteText(const TransferReport& report);

// Consecutive words of a transfer, at their place in the caller's memory.
struct WordRun {
  std::uint32_t address;
  std::uint32_t count;
  std::uint16_t* words;
};

// Called after each batch of a read with the words that arrived, in order;
// false stops the transfer (the output went away).
using BatchFn =
    std::function<bool(std::uint32_t address, const std::uint16_t* words, std::uint32_t count)>;

class Session {
 public:
  explicit Session(const SessionOptions& options);
  ~Session();  // closes the stream, stops the emulated adapter, removes its directory
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the stream; with --emulate and no adapter present, starts the
  // emulated adapter first. Prints the failure and returns false.
  bool Open();
  // Settings for the next Select, after those already waiting.
  void Queue(const std::vector<Setting>& settings);
  // Open, then the waiting settings and `extra`, each as its own set-variable
  // action so that a failure names its step. Settings that were sent are
  // remembered: should the stream have to be opened again (after an adapter
  // failure), the next Select sends them again.
  bool Select(const std::vector<Setting>& extra = {});

  // Per command: --quiet, --retries, --trace.
  void SetQuiet(bool quiet) { options_.quiet = quiet; }
  bool quiet() const { return options_.quiet; }
  void SetRetries(unsigned retries) { retries_ = retries; }
  void SetTrace(bool trace);

  // The adapters, with whether each answers: judged once per stream, and at
  // the cost of a request to each adapter that may not answer, when
  // discovery left doubt about more than one. RawPorts is the list alone.
  std::vector<Port> Ports() const;
  std::vector<Port> RawPorts() const;
  // The value last set for `name` on this stream; nothing when none was.
  std::optional<std::string> SettingValue(const std::string& name) const;
  int stream() const { return stream_; }
  bool emulate_requested() const { return options_.emulate; }
  // Whether the session was refused as asked (--emulate=image= beside an
  // adapter): a usage error, not a failure of the adapter.
  bool refused() const { return refused_; }
  bool emulating() const { return emulator_ != nullptr; }
  // Requests the emulated adapter has answered so far; 0 when not emulating.
  std::uint64_t EmulatedExchanges() const;
  // Exchanges that the last Read or Write took on the emulated adapter.
  std::uint64_t last_transfer_exchanges() const { return last_transfer_exchanges_; }

  // Chunked transfers with progress (shown only above one chunk). Runs go
  // together into one sequence call until a chunk is full, so that a sparse
  // image takes the exchanges one call of its words would. A failed chunk
  // is sent again up to --retries times. After a failure or an interrupt,
  // last_done() is the number of words moved before it; stopped() tells a
  // transfer that `batch` ended.
  bool Read(std::uint32_t address, std::uint32_t count, std::vector<std::uint16_t>& words,
            const std::string& label, std::uint32_t packets_per_call = kPacketsPerCall,
            const BatchFn& batch = nullptr);
  bool ReadRuns(const std::vector<WordRun>& runs, const std::string& label);
  bool WriteRuns(const std::vector<WordRun>& runs, const std::string& label);
  std::uint32_t last_done() const { return last_done_; }
  const TransferReport& last_report() const { return last_report_; }
  bool stopped() const { return stopped_; }
  // The exchanges a write of `runs` (and its verify) will take in this
  // session: selecting the adapter with the waiting settings, and the words.
  std::uint64_t PlannedSelectExchanges() const;
  std::uint64_t PlannedExchanges(const std::vector<RunSpan>& runs, bool write) const;

  // A variable read back. Reads that talk to the adapter (SPI_DELAY,
  // SPICLOCK) still return a text when they fail, so failure is judged by
  // whether a new last error was recorded.
  bool GetVar(const std::string& name, std::string& value);

  // Prints "spitool: CONTEXT: error CODE: MESSAGE (DETAIL)" from the last
  // error (DETAIL defaults to the error's value, in hex, when it has one),
  // then a hint for a busy, unplugged, silent or failing adapter, or an
  // absent one; records the failure for --json; returns kExitFailure.
  int Fail(const std::string& context, const std::string& detail = {});
  // The library's last error, as Fail reads it.
  struct LastError {
    int code = 0;
    unsigned value = 0;
    std::string message;
  };
  // How to get an adapter, when none is present.
  void NoAdapterHint() const;
  // The last error that discovering the adapters left (an adapter that did
  // not answer), when the stream was opened; code 0 when none.
  int discovery_code() const { return discovery_code_; }
  const std::string& discovery_message() const { return discovery_message_; }

 private:
  bool StartEmulator();
  // Fail with an error read before other calls changed the last error.
  int FailWith(const LastError& error, const std::string& context, const std::string& detail);
  void Hint(int code, const std::string& message);
  // Whether the selected adapter is still plugged in, and answers; leaves
  // the error of asking it in presence_code_ and presence_message_.
  enum class Presence { kAnswering, kSilent, kGone };
  Presence CheckPresence();
  bool Transfer(SpiAction::SpiActionType type, const std::vector<WordRun>& runs,
                std::uint32_t packets_per_call, const std::string& label, const BatchFn& batch);
  // One set-variable action, sent again on a failure that may clear.
  bool SendSetting(const Setting& setting);
  // The wait before attempt `attempt` + 2: short, and capped.
  static void RetryWait(unsigned attempt);
  // Whether an adapter that did not answer when discovered is the one that
  // `setting` (SPIPORT) selects; its failure is then reported at once.
  bool SelectsSilentAdapter(const Setting& setting) const;
  // The error (code and message; 0 when none) of selecting `port` on a
  // stream of its own, which asks the adapter its version; nothing when no
  // stream could be opened.
  std::optional<std::pair<int, std::string>> Probe(int port) const;
  bool Answers(int port) const;
  // In session_emulated.cpp, or session_unemulated.cpp for a build without
  // the emulator.
  void UsePrivateNamespace();
  void StopEmulator();
  struct EmulatorDeleter {
    void operator()(tovik::emu::Emulator* emulator) const;
  };

  SessionOptions options_;
  unsigned retries_ = 0;
  int stream_ = -1;
  bool opened_before_ = false;  // --emulate starts an adapter only at the first open
  bool selected_ = false;       // an adapter was selected on this stream
  std::vector<Setting> pending_;
  std::vector<Setting> applied_;
  std::unique_ptr<tovik::emu::Emulator, EmulatorDeleter> emulator_;
  std::string emulator_dir_;
  std::string namespace_dir_;  // the emulated session's own lock namespace
  int discovery_code_ = 0;
  std::string discovery_message_;
  bool stopped_ = false;
  bool refused_ = false;
  int presence_code_ = 0;
  std::string presence_message_;
  mutable std::optional<std::vector<Port>> judged_ports_;  // for this stream
  std::uint64_t last_transfer_exchanges_ = 0;
  std::uint32_t last_done_ = 0;
  TransferReport last_report_;
  // Whether the adapter holds the stream's read and write command bits, as
  // far as this session knows (the library sends them with the first read
  // and write, and again after a failure).
  bool read_bits_sent_ = false;
  bool write_bits_sent_ = false;
};

// What the system's text at the head of a library message (as in "<system
// text>: Unable to open USB driver") tells of the cause. The texts and the
// codes behind them are the platform's, so each platform has its own
// (session_hint.cpp, session_hint_win32.cpp).
bool AdapterBusy(int code, const std::string& message);  // another program has it open
bool DriverIoError(const std::string& message);          // the driver failed the request
bool SystemTimedOut(const std::string& message);         // a wait of the system ran out
// The driver's end of the connection went away (reset, refused, gone).
bool ConnectionLost(const std::string& message);
// The adapter's device is no longer there (unplugged).
bool DeviceGone(const std::string& message);

// What a failure of the library tells of its cause, for the hint that
// follows it: judged from the code and the system's text alone, in one
// place, so that a new error of the library gets no hint meant for another.
enum class FailureCause {
  kBusy,             // another program has the adapter open
  kLockUnavailable,  // the adapter's lock or its place: the adapter was not asked
  kUnknownId,        // no adapter answers to that port or id
  kTimedOut,         // the adapter did not reply in time
  kIoError,          // the driver failed the request
  kConnectionLost,   // the driver's end went away
  kUnrecognised,     // a 515 or 516 whose text says nothing of these
  kOther,
};
FailureCause ClassifyFailure(int code, const std::string& message);

// Whether this build can emulate an adapter (--emulate, demo).
extern const bool kCanEmulate;

// Completes an --emulate value ("fw=0x0105" gets the default id 1000) and
// checks it; false with the reason when it does not parse.
bool CompleteEmulatedAdapter(std::string& spec, std::string& error);

}  // namespace spitool
