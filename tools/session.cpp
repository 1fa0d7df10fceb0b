#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "numbers.h"

#ifdef SPITOOL_HAVE_EMULATOR
#include "emulator.h"
#endif

namespace spitool {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) {
  g_interrupted = 1;
  std::signal(SIGINT, SIG_DFL);
}

// Debug texts of the stream, for --trace. Some texts end in a line break of
// their own; every text gets exactly one.
extern "C" int SPIFNS_CALL PrintTrace(const char* text, void*) {
  if (text == nullptr) return 0;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::fprintf(stderr, "trace: %s\n", line.c_str());
  return 0;
}

extern "C" void SPIFNS_CALL CollectPort(int port, const char* name, void* user) {
  static_cast<std::vector<Port>*>(user)->push_back({port, name != nullptr ? name : ""});
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void InstallInterruptHandler() {
  std::signal(SIGINT, OnInterrupt);
  // A reader that goes away early (`spitool read 0 65536 | head`) must not
  // end the process before it has removed an emulated adapter's directory;
  // the lost output is reported by the exit status instead.
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> SettableVariables() {
  const SpiVarInfo* list = nullptr;
  int count = 0;
  spifns_getvarlist(&list, &count);
  std::vector<std::string> names;
  for (int i = 0; list != nullptr && i < count; ++i) names.emplace_back(list[i].varname);
  return names;
}

std::vector<std::string> ReadableVariables() {
  auto names = SettableVariables();
  // Readable, but not in the table and not settable.
  names.emplace_back("TOVIKVERSION");
  names.emplace_back("MUTEXNAME");
  return names;
}

std::optional<std::string> CanonicalName(const std::string& name,
                                         const std::vector<std::string>& names) {
  const std::string upper = Upper(name);
  for (const auto& candidate : names) {
    if (candidate == upper) return candidate;
  }
  return std::nullopt;
}

Session::Session(const GlobalOptions& options) : options_(options) {}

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
}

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
  return tovik::emu::ParseAdapterSpec(spec, parsed, error);
#else
  error = "not available in this build";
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
  if (!options_.quiet) {
    std::fprintf(stderr,
                 "spitool: no adapter present; using an emulated adapter (id %u, firmware %s)\n",
                 id, Hex4(firmware).c_str());
  }
  return true;
#else
  Complain("--emulate is not available in this build", kExitUsage);
  return false;
#endif
}

bool Session::Open() {
  if (stream_ >= 0) return true;
  if (spifns_stream_init(&stream_) != 0) {
    stream_ = -1;
    Fail("cannot open a stream");
    return false;
  }
  if (options_.emulate && Ports().empty()) {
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
  }
  if (options_.trace) spifns_stream_set_debug_callback(stream_, PrintTrace, nullptr);
  return true;
}

bool Session::Select(const std::vector<std::pair<std::string, std::string>>& extra) {
  if (!Open()) return false;
  std::vector<std::pair<std::string, std::string>> settings;
  settings.emplace_back("SPIPORT", options_.port);
  if (options_.mode) settings.emplace_back("TOVIKMODE", Upper(*options_.mode));
  if (options_.clock) settings.emplace_back("SPICLOCK", *options_.clock);
  if (options_.delay) settings.emplace_back("SPI_DELAY", *options_.delay);
  settings.emplace_back("SPIMUL", options_.device);
  settings.insert(settings.end(), extra.begin(), extra.end());

  std::vector<SpiAction> actions(settings.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    actions[i] = SpiAction{};
    actions[i].type = SpiAction::SetVar;
    actions[i].name = settings[i].first.c_str();
    actions[i].value = settings[i].second.c_str();
  }
  if (spifns_stream_sequence(stream_, actions.data(), static_cast<int>(actions.size())) != 0) {
    Fail("cannot select port " + options_.port);
    return false;
  }
  return true;
}

std::vector<Port> Session::Ports() const {
  std::vector<Port> ports;
  spifns_enumerate_ports(CollectPort, &ports);
  return ports;
}

bool Session::Interrupted(const std::string& label) const {
  if (g_interrupted == 0) return false;
  Complain(label + ": interrupted");
  return true;
}

bool Session::Read(std::uint32_t address, std::uint32_t count, std::vector<std::uint16_t>& words,
                   const std::string& label) {
  words.assign(count, 0);
  return Transfer(SpiAction::Read, address, count, kReadChunkWords, words.data(), label);
}

bool Session::Write(std::uint32_t address, const std::vector<std::uint16_t>& words,
                    const std::string& label) {
  // The library only reads a write's data; the cast is the interface's.
  return Transfer(SpiAction::Write, address, static_cast<std::uint32_t>(words.size()),
                  kWriteChunkWords, const_cast<std::uint16_t*>(words.data()), label);
}

bool Session::Transfer(SpiAction::SpiActionType type, std::uint32_t address, std::uint32_t count,
                       std::uint32_t chunk_words, std::uint16_t* data, const std::string& label) {
  const char* verb = type == SpiAction::Read ? "read" : "write";
  const std::uint64_t exchanges_before = EmulatedExchanges();
  const auto style =
      count > chunk_words ? ChooseProgressStyle(stderr, options_.quiet) : ProgressStyle::Quiet;
  Progress progress(label, count, style);
  for (std::uint32_t done = 0; done < count;) {
    if (Interrupted(label)) return false;
    const std::uint32_t n = std::min(chunk_words, count - done);
    SpiAction action{};
    action.type = type;
    action.address = address + done;
    action.length = n;
    action.data = data + done;
    if (spifns_stream_sequence(stream_, &action, 1) != 0) {
      progress.Abandon();
      Fail(label + ": " + verb + " of " + std::to_string(n) + " words at " + Hex4(address + done) +
           " failed");
      return false;
    }
    done += n;
    progress.Update(done);
  }
  last_transfer_exchanges_ = EmulatedExchanges() - exchanges_before;
  progress.Finish();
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

int Session::Fail(const std::string& context) const {
  unsigned int value = 0;
  const char* message = nullptr;
  const int code = spifns_get_last_error32(&value, &message);
  std::string text = "spitool: " + context;
  if (code != 0) {
    text += ": error " + std::to_string(code);
    if (value != 0) text += " (value " + std::to_string(value) + ")";
    text += ": ";
    // System texts may end in a line break of their own (as the Windows
    // texts do); inside one line of ours they would split the message.
    for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
      if (*c != '\n' && *c != '\r') text += *c;
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  if (stream_ >= 0 && Ports().empty()) Hint();
  return kExitFailure;
}

void Session::Hint() const {
  {
    const char* dir = std::getenv("TOVIK_DEVICE_DIR");
    std::fprintf(stderr,
                 "spitool: no adapter is present%s%s%s.\n"
                 "  To try spitool without hardware, start the emulated adapter:\n"
                 "    tovik-emu --dir DIR --adapter id=1000 &\n"
                 "    TOVIK_DEVICE_DIR=DIR spitool ...\n"
                 "  or let spitool emulate one for a single command: spitool --emulate ...\n",
                 dir != nullptr ? " in " : "", dir != nullptr ? dir : "",
                 dir != nullptr ? " ($TOVIK_DEVICE_DIR)" : "");
  }
}

int Session::Complain(const std::string& message, int status) {
  std::fprintf(stderr, "spitool: %s\n", message.c_str());
  return status;
}

void Session::Info(const std::string& line) const {
  if (!options_.quiet) std::printf("%s\n", line.c_str());
}

}  // namespace spitool
