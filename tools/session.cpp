#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "files.h"
#include "interrupt.h"
#include "numbers.h"
#include "output.h"
#include "variables.h"

#ifdef SPITOOL_HAVE_EMULATOR
#include "emulator.h"
#else
// A build without the emulator never makes one; the session's pointer to it
// needs a complete type only to be destroyed.
namespace tovik::emu {
class Emulator {};
}  // namespace tovik::emu
#endif

namespace spitool {
namespace {

// Debug texts of the stream, for --trace. Some texts end in a line break of
// their own; every text gets exactly one.
extern "C" int SPIFNS_CALL PrintTrace(const char* text, void*) {
  if (text == nullptr) return 0;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::fprintf(stderr, "spitool: trace: %s\n", line.c_str());
  return 0;
}

// The library names an adapter that did not answer its id request by its
// port number, below the first adapter id.
constexpr std::uint32_t kFirstAdapterId = SPIFNS_FIRST_ADAPTER_ID;

extern "C" void SPIFNS_CALL CollectPort(int port, const char* name, void* user) {
  Port entry{port, name != nullptr ? name : "", std::nullopt};
  const auto open = entry.name.rfind('('), close = entry.name.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open + 1) {
    const auto id = ParseNumber(entry.name.substr(open + 1, close - open - 1), 0xFFFFFFFFu);
    if (id && *id >= kFirstAdapterId) entry.id = *id;
  }
  static_cast<std::vector<Port>*>(user)->push_back(std::move(entry));
}

struct LastError {
  int code = 0;
  unsigned value = 0;
  std::string message;
};

LastError ReadLastError() {
  LastError error;
  const char* message = nullptr;
  error.code = spifns_get_last_error32(&error.value, &message);
  // System texts may end in a line break of their own (as the Windows texts
  // do); inside one line of ours they would split the message.
  for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
    if (*c != '\n' && *c != '\r') error.message += *c;
  }
  return error;
}

// The digits of an adapter id in "tovik1000".
std::string IdDigits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

// The library's words for an exchange that got no answer in time; the
// system's text of a wait that ran out (session_hint*.cpp) covers an open
// that timed out.
bool TimedOut(const std::string& message) {
  return message.find("Driver IO timed out") != std::string::npos || SystemTimedOut(message);
}

// How long the library waits for an answer, for the hint.
constexpr int kExchangeTimeoutSeconds = 1;

}  // namespace

Session::Session(const SessionOptions& options) : options_(options) {}

Session::~Session() {
  if (stream_ >= 0) spifns_stream_close(stream_);
#ifdef SPITOOL_HAVE_EMULATOR
  if (emulator_) {
    emulator_->Stop();
    emulator_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(emulator_dir_, ignored);
  }
#endif
  if (!namespace_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(namespace_dir_, ignored);
  }
}

#ifdef SPITOOL_HAVE_EMULATOR
// The emulated adapter is this process's own, so its locks and caches are
// too: they go into a namespace of their own, removed at the end, instead of
// piling up in the user's.
void Session::UsePrivateNamespace() {
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::string pattern = std::string(base) + "/spitool-namespace-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return;
  namespace_dir_ = pattern;
  setenv("LODERA_RUNTIME_DIR", namespace_dir_.c_str(), 1);
}
#endif

std::uint64_t Session::EmulatedExchanges() const {
#ifdef SPITOOL_HAVE_EMULATOR
  if (emulator_) {
    std::uint64_t total = 0;
    for (const auto& name : emulator_->AdapterNames()) total += emulator_->Stats(name).exchanges;
    return total;
  }
#endif
  return 0;
}

bool CompleteEmulatedAdapter(std::string& spec, std::string& error) {
  if (spec.rfind("id=", 0) != 0 && spec.find(",id=") == std::string::npos) {
    spec = spec.empty() ? "id=1000" : "id=1000," + spec;
  }
#ifdef SPITOOL_HAVE_EMULATOR
  tovik::emu::AdapterSpec parsed;
  if (!tovik::emu::ParseAdapterSpec(spec, parsed, error)) return false;
  if (parsed.image.empty()) return true;
  // The memory image is an input like any other: checked here, so that a
  // missing or misshapen one is a usage error before anything starts.
  std::string content, why;
  if (!ReadInput(parsed.image, 2 * 65536, content, why)) {
    error = "image " + parsed.image + ": " + why;
    if (why.rfind("more than", 0) == 0) error += "; the memory holds 65,536 words (131,072 bytes)";
    return false;
  }
  if (content.size() % 2 != 0) {
    error = "image " + parsed.image + ": " + std::to_string(content.size()) +
            " bytes, an odd number; an image holds 16-bit little-endian words, two bytes each "
            "(at most 65,536 words, 131,072 bytes)";
    return false;
  }
  return true;
#else
  // Only the Windows build has no emulator to run in-process.
  error =
      "not available on Windows: spitool emulates an adapter inside itself only on POSIX "
      "systems; use a Tovik adapter (or the emulated Tovik driver)";
  return false;
#endif
}

bool Session::StartEmulator() {
#ifdef SPITOOL_HAVE_EMULATOR
  tovik::emu::AdapterSpec spec;
  std::string error;
  if (!tovik::emu::ParseAdapterSpec(options_.emulate_spec, spec, error)) {
    Complain("--emulate=" + options_.emulate_spec + ": " + error, kExitUsage);
    return false;
  }
  // A directory of our own, so that the emulated adapter is seen by this
  // process only and never by another program's discovery.
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  if (base == nullptr || *base == '\0' || access(base, W_OK) != 0) base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::string pattern = std::string(base) + "/spitool-emulated-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Complain("cannot create a directory for the emulated adapter in " + std::string(base));
    return false;
  }
  emulator_dir_ = pattern;
  auto emulator = std::make_unique<tovik::emu::Emulator>();
  const std::uint32_t id = spec.id;
  const std::uint16_t firmware = spec.firmware;
  if (!emulator->AddAdapter(std::move(spec), &error) || !emulator->Start(emulator_dir_, &error)) {
    Complain("cannot start the emulated adapter: " + error);
    std::error_code ignored;
    std::filesystem::remove_all(emulator_dir_, ignored);
    return false;
  }
  emulator_ = std::move(emulator);
  setenv("TOVIK_DEVICE_DIR", emulator_dir_.c_str(), 1);
  UsePrivateNamespace();
  Info(options_.quiet, "no adapter present; using an emulated adapter (id " + std::to_string(id) +
                           ", firmware " + Hex4(firmware) + ")");
  return true;
#else
  Complain("--emulate is not available in this build", kExitUsage);
  return false;
#endif
}

bool Session::Open() {
  if (stream_ >= 0) return true;
  spifns_clear_last_error();
  if (spifns_stream_init(&stream_) != 0) {
    stream_ = -1;
    Fail("cannot open a stream");
    return false;
  }
  const LastError discovery = ReadLastError();
  discovery_code_ = discovery.code;
  discovery_message_ = discovery.message;
  spifns_clear_last_error();
  const bool first_open = !opened_before_;
  opened_before_ = true;
  if (options_.emulate && first_open && Ports().empty()) {
    // Discovery runs when the first stream of the process opens and the last
    // close forgets it, so the reopened stream discovers the emulated adapter
    // through the ordinary transport.
    spifns_stream_close(stream_);
    stream_ = -1;
    if (!StartEmulator()) return false;
    if (spifns_stream_init(&stream_) != 0) {
      stream_ = -1;
      Fail("cannot open a stream");
      return false;
    }
    discovery_code_ = 0;
    discovery_message_.clear();
  }
  SetTrace(options_.trace);
  return true;
}

void Session::SetTrace(bool trace) {
  options_.trace = trace;
  if (stream_ >= 0) {
    spifns_stream_set_debug_callback(stream_, trace ? PrintTrace : nullptr, nullptr);
  }
}

void Session::Queue(const std::vector<Setting>& settings) {
  pending_.insert(pending_.end(), settings.begin(), settings.end());
}

bool Session::Select(const std::vector<Setting>& extra) {
  if (!Open()) return false;
  std::vector<Setting> settings = std::move(pending_);
  pending_.clear();
  settings.insert(settings.end(), extra.begin(), extra.end());
  for (const auto& setting : settings) {
    SpiAction action{};
    action.type = SpiAction::SetVar;
    action.name = setting.name.c_str();
    action.value = setting.value.c_str();
    if (spifns_stream_sequence(stream_, &action, 1) != 0) {
      Fail(setting.step);
      // A session that goes on (run --keep-going) sends what was in force
      // before again, so that a half-done selection cannot linger.
      pending_ = applied_;
      return false;
    }
    if (setting.name == "SPIPORT") selected_ = true;
    applied_.push_back(setting);
    const auto clock = setting.name == "SPICLOCK" ? ParseReal(setting.value) : std::nullopt;
    if (clock && *clock >= kUnlimitedClockKhz) {
      const std::string limit = spifns_stream_getvar(stream_, "SPIMAXCLOCK");
      Info(options_.quiet,
           "note: a clock of 2000 kHz or more selects delay 0, the adapter's fastest clock "
           "(4000 kHz), faster than the SPIMAXCLOCK limit (" +
               limit + " kHz)");
    }
  }
  return true;
}

std::vector<Port> Session::Ports() const {
  std::vector<Port> ports;
  spifns_enumerate_ports(CollectPort, &ports);
  return ports;
}

bool Session::Read(std::uint32_t address, std::uint32_t count, std::vector<std::uint16_t>& words,
                   const std::string& label, std::uint32_t chunk_words, const BatchFn& batch) {
  words.assign(count, 0);
  return Transfer(SpiAction::Read, {{address, count, words.data()}}, chunk_words, label, batch);
}

bool Session::ReadRuns(const std::vector<WordRun>& runs, const std::string& label) {
  return Transfer(SpiAction::Read, runs, kReadChunkWords, label, nullptr);
}

bool Session::WriteRuns(const std::vector<WordRun>& runs, const std::string& label) {
  return Transfer(SpiAction::Write, runs, kWriteChunkWords, label, nullptr);
}

bool Session::Transfer(SpiAction::SpiActionType type, const std::vector<WordRun>& runs,
                       std::uint32_t chunk_words, const std::string& label, const BatchFn& batch) {
  const bool reading = type == SpiAction::Read;
  const char* verb = reading ? "read" : "write";
  const std::uint64_t exchanges_before = EmulatedExchanges();
  std::uint32_t count = 0;
  for (const auto& run : runs) count += run.count;
  // Progress shows above eight packets' worth, however finely the words go.
  const std::uint32_t shown_above = reading ? kReadChunkWords : kWriteChunkWords;
  const auto style =
      count > shown_above ? ChooseProgressStyle(stderr, options_.quiet) : ProgressStyle::Quiet;
  Progress progress(label, count, style);
  unsigned retries = 0;
  last_done_ = 0;
  stopped_ = false;
  std::size_t run = 0;     // the run the next chunk starts in
  std::uint32_t into = 0;  // and how far into it
  std::vector<SpiAction> actions;
  for (std::uint32_t done = 0; done < count;) {
    if (Interrupted()) {
      progress.Abandon();
      Message(label + ": interrupted after " + std::to_string(done) + " of " + Words(count));
      return false;
    }
    // The next chunk: whole runs, and the part of one that fills it.
    actions.clear();
    std::uint32_t n = 0;
    while (run < runs.size() && n < chunk_words) {
      const std::uint32_t take = std::min(chunk_words - n, runs[run].count - into);
      SpiAction action{};
      action.type = type;
      action.address = runs[run].address + into;
      action.length = take;
      action.data = runs[run].words + into;
      actions.push_back(action);
      n += take;
      into += take;
      if (into == runs[run].count) {
        ++run;
        into = 0;
      }
    }
    for (unsigned attempt = 0;
         spifns_stream_sequence(stream_, actions.data(), static_cast<int>(actions.size())) != 0;
         ++attempt) {
      const LastError error = ReadLastError();
      if (Interrupted()) {
        // The call waited out its time-out; what the user asked for is the
        // interruption, not that.
        progress.Abandon();
        Message(label + ": interrupted after " + std::to_string(done) + " of " + Words(count) +
                " (the adapter had not answered: error " + std::to_string(error.code) + ": " +
                error.message + ")");
        return false;
      }
      const std::string what =
          actions.size() == 1
              ? std::string(verb) + " of " + Words(n) + " at " + Hex4(actions[0].address)
              : std::string(verb) + " of " + Words(n) + " in " + std::to_string(actions.size()) +
                    " runs from " + Hex4(actions[0].address);
      if (attempt >= retries_) {
        progress.Abandon();
        std::string context = label + ": " + what + " failed";
        if (attempt > 0) context += " " + std::to_string(attempt + 1) + " times";
        if (done > 0) context += " after " + std::to_string(done) + " of " + Words(count);
        std::string detail;
        if (reading && error.code == SPIFNS_ERR_DEVICE_FAILED) {
          detail = "the chip failed the read record at " + Hex4(error.value);
        }
        Fail(context, detail);  // from the same last error
        return false;
      }
      ++retries;
      if (!options_.quiet) {
        progress.Abandon();
        Message(label + ": " + what + " failed (error " + std::to_string(error.code) + ": " +
                error.message + "); " + (reading ? "reading" : "writing") + " it again (" +
                std::to_string(attempt + 1) + " of " + std::to_string(retries_) + ")");
      }
      // A busy or re-enumerating adapter needs a moment; a lost reply none.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
    }
    done += n;
    last_done_ = done;
    if (batch) {
      for (const auto& action : actions) {
        if (!batch(action.address, action.data, action.length)) {
          progress.Abandon();
          stopped_ = true;
          return false;
        }
      }
    }
    progress.Update(done);
  }
  last_transfer_exchanges_ = EmulatedExchanges() - exchanges_before;
  const std::string retried =
      retries == 0 ? "" : ", " + std::to_string(retries) + (retries == 1 ? " retry" : " retries");
  if (style != ProgressStyle::Quiet) {
    progress.Finish(retried);
  } else if (retries != 0) {
    Info(options_.quiet, label + ": " + Words(count) + (reading ? " read" : " written") + retried);
  }
  return true;
}

bool Session::GetVar(const std::string& name, std::string& value) {
  spifns_clear_last_error();
  value = spifns_stream_getvar(stream_, name.c_str());
  if (spifns_get_last_error32(nullptr, nullptr) != 0) {
    Fail("cannot read " + name);
    return false;
  }
  return true;
}

int Session::Fail(const std::string& context, const std::string& detail) {
  const LastError error = ReadLastError();
  std::string text = context;
  if (error.code != 0) {
    text += ": error " + std::to_string(error.code) + ": " + error.message;
    if (!detail.empty()) {
      text += " (" + detail + ")";
    } else if (error.value != 0) {
      text += " (value " + Hex4(error.value) + ")";
    }
  }
  Message(text);
  RecordFailure(error.code != 0 ? std::optional<int>(error.code) : std::nullopt,
                error.code != 0 ? error.message : context, context);
  if (error.code != 0) Hint(error.code, error.message);
  return kExitFailure;
}

void Session::Hint(int code, const std::string& message) {
  if (stream_ >= 0 && Ports().empty()) {
    NoAdapterHint();
    return;
  }
  if (AdapterBusy(code, message)) {
    Message(
        "another program has the adapter open: wait until it is done, or end it, and try "
        "again");
    return;
  }
  if (code == SPIFNS_ERR_NOT_FOUND && message.rfind("Couldn't find device with id", 0) == 0) {
    Message("no adapter answers to that port or id; `spitool ports` lists the adapters present");
    return;
  }
  if (code != SPIFNS_ERR_DRIVER_OPEN && code != SPIFNS_ERR_DRIVER_IO) return;
  const std::string silent =
      "the adapter is present but does not answer: no reply within the " +
      std::to_string(kExchangeTimeoutSeconds) +
      " s time-out, as when its driver is stopped or hung; `spitool ports` shows it";
  if (TimedOut(message)) {
    Message(silent);
    return;
  }
  if (DriverIoError(message)) {
    Message(
        "the adapter's driver reported an I/O error; if it goes on, unplug the adapter and plug "
        "it in again");
    return;
  }
  if (!selected_) return;
  switch (CheckPresence()) {
    case Presence::kGone:
      Message("the adapter was unplugged; `spitool ports` lists what is present");
      return;
    case Presence::kSilent:
      Message(silent);
      return;
    case Presence::kAnswering:
      return;
  }
}

Session::Presence Session::CheckPresence() {
  char id[64] = {};
  if (spifns_stream_get_device_id(stream_, id, sizeof id) != 0) return Presence::kAnswering;
  // The library's port list is the one discovered when the stream opened; a
  // new stream discovers the adapters again. What was set on the old stream
  // is sent again by the next Select.
  spifns_stream_close(stream_);
  stream_ = -1;
  selected_ = false;
  pending_ = std::move(applied_);
  applied_.clear();
  if (!Open()) return Presence::kAnswering;
  const std::string wanted = IdDigits(id);
  bool silent = false;
  for (const auto& port : Ports()) {
    if (port.id && std::to_string(*port.id) == wanted) return Presence::kAnswering;
    if (!port.id) silent = true;
  }
  // An adapter that did not answer its discovery may be this one.
  return silent ? Presence::kSilent : Presence::kGone;
}

}  // namespace spitool
