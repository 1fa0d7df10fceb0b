// tovik::emu::Emulator (emulator/emulator.h) for the Windows suite: the
// adapters are device instances of the emulated Tovik driver, configured and
// driven through its control device, so that the subsystem tests written
// against tovik-emu run unchanged under Wine. The driver has three device
// instances; an emulator of N adapters configures the first N and unplugs
// the others, and Stop puts all three back to the suite's defaults. Tests
// that use it share the driver and run one at a time.
#include <windows.h>
// windows.h first: SetupAPI builds on its types.
#include <setupapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control.h"
#include "control_line.h"
#include "emulated_driver.h"
#include "emulator.h"
#include "firmware.h"

namespace tovik::emu {
namespace {

// Slots run from 0 to 2. An adapter's slot is its index in `adapters`, and Start and Stop walk the
// whole range, so the arrays of default ids and firmware must hold an entry for each slot.
constexpr std::uint32_t kSlots = 3;

// Sends one command to the driver and returns whether it was accepted. The control device is
// opened and closed on each call, so no handle outlives a request. A caller that wants no data
// passes a null answer.
bool Request(std::uint32_t command, std::uint32_t slot, std::uint32_t arg0, std::uint32_t arg1,
             std::uint32_t arg2, void* answer, DWORD answer_size) {
  HANDLE control =
      CreateFileA(TOVIK_EMU_CONTROL_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) return false;
  // TOVIK_EMU_BY_SLOT is combined with the command because the second field holds a slot index
  // here.
  TovikEmuRequest request{command | TOVIK_EMU_BY_SLOT, slot, arg0, arg1, arg2};
  TovikEmuStats ignored{};
  // Commands without a result still hand the driver a real output buffer, whose contents are
  // dropped.
  if (answer == nullptr) {
    answer = &ignored;
    answer_size = sizeof(ignored);
  }
  DWORD bytes = 0;
  const BOOL ok = DeviceIoControl(control, TOVIK_EMU_CONTROL_CODE, &request, sizeof(request),
                                  answer, answer_size, &bytes, nullptr);
  CloseHandle(control);
  return ok != FALSE;
}

// {7AC3548C-4E55-49BE-8DB1-F473F4246A58}
const GUID kTovikInterface = {
    0x7AC3548C, 0x4E55, 0x49BE, {0x8D, 0xB1, 0xF4, 0x73, 0xF4, 0x24, 0x6A, 0x58}};

// Lists the device paths of the driver's interfaces that are present now, in enumeration order. It
// returns an empty list if the device set can't be opened, and skips an interface whose details
// can't be read.
std::vector<std::string> InterfacePaths() {
  std::vector<std::string> paths;
  HDEVINFO list = SetupDiGetClassDevsA(&kTovikInterface, nullptr, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) return paths;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(list, nullptr, &kTovikInterface, i, &data)) break;
    // The detail structure ends in a path of variable length, so it is laid over a larger buffer
    // of 512 DWORDs, 2048 bytes. DWORD elements keep it aligned. cbSize must be the size of the
    // fixed structure, while the buffer's size goes in the call itself.
    std::vector<DWORD> storage(512);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(list, &data, detail,
                                         static_cast<DWORD>(storage.size() * sizeof(DWORD)),
                                         nullptr, nullptr))
      paths.emplace_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(list);
  return paths;
}

// Polls up to 100 times with 50 ms between, so about five seconds plus the enumeration time. The
// count must match exactly: it waits for unplugged adapters to vanish as well as for plugged ones
// to appear.
bool WaitForInterfaces(std::size_t count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (InterfacePaths().size() == count) return true;
    Sleep(50);
  }
  return false;
}

}  // namespace

struct Emulator::Impl {
  struct Adapter {
    AdapterSpec spec;
    std::uint32_t slot;
    std::uint32_t next_record = 0;  // the first exchange not read into the log yet
  };
  std::vector<Adapter> adapters;
  std::string directory;
  // Set between a successful configuration in Start and the next Stop. Adapters can't be added
  // meanwhile, Collect reads the driver only while it is set, and Stop does nothing without it.
  bool started = false;
  bool keep_log = true;
  std::vector<std::string> lines;

  // The pointer leads into `adapters` and would dangle if the vector grew. Null means that no
  // adapter has the name.
  Adapter* Find(std::string_view name) {
    for (Adapter& a : adapters)
      if (a.spec.name == name) return &a;
    return nullptr;
  }

  // Moves the exchanges the driver logged since the last call into `lines`.
  void Collect() {
    if (!started) return;
    TovikEmuLogRecord record;
    for (Adapter& a : adapters) {
      while (Request(TOVIK_EMU_LOG, a.slot, a.next_record, 0, 0, &record, sizeof(record))) {
        // Continues from the sequence number the driver returned, not from the one asked for: if 5
        // was asked and record 8 came back, the next request asks for 9. This runs before the
        // keep_log test, so exchanges made while logging is off are passed over for good.
        a.next_record = record.sequence + 1;
        if (!keep_log) continue;
        lines.push_back(a.spec.name + " > " + HexBytes(record.input, record.input_size));
        lines.push_back(a.spec.name + " < " + HexBytes(record.reply, record.reply_size));
      }
    }
  }
};

Emulator::Emulator() : impl_(std::make_unique<Impl>()) {}

Emulator::~Emulator() {
  Stop();
}

// Only records the adapter; the driver hears of it in Start. An empty name is filled in from the
// slot, so the first adapter becomes "tovik00".
bool Emulator::AddAdapter(AdapterSpec spec, std::string* error) {
  if (impl_->started || impl_->adapters.size() >= kSlots || !spec.image.empty()) {
    if (error != nullptr)
      *error = spec.image.empty() ? "the emulated driver has three adapters"
                                  : "images are not loaded into the emulated driver";
    return false;
  }
  const auto slot = static_cast<std::uint32_t>(impl_->adapters.size());
  if (spec.name.empty()) {
    char name[16];
    std::snprintf(name, sizeof name, "tovik%02u", slot);
    spec.name = name;
  }
  impl_->adapters.push_back(Impl::Adapter{std::move(spec), slot});
  return true;
}

bool Emulator::SetLogFile(const std::string&, std::string* error) {
  if (error != nullptr) *error = "no log file with the emulated driver";
  return false;
}

bool Emulator::Start(const std::string& dir, std::string* error) {
  if (!lodera::test::win32::ResetEmulatedAdapters()) {
    if (error != nullptr) *error = "the emulated driver is not running";
    return false;
  }
  // Every slot is set, not just those in use, so that the number of present interfaces can settle
  // at the number of adapters awaited below.
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    bool ok = true;
    if (slot < impl_->adapters.size()) {
      const AdapterSpec& spec = impl_->adapters[slot].spec;
      ok = Request(TOVIK_EMU_CONFIGURE, slot, spec.id, spec.firmware, 0, nullptr, 0);
    } else {
      ok = Request(TOVIK_EMU_UNPLUG, slot, 0, 0, 0, nullptr, 0);
    }
    if (!ok) {
      if (error != nullptr) *error = "the emulated driver refused its configuration";
      return false;
    }
  }
  impl_->directory = dir;
  // Must precede Collect, which returns at once while this is false. It also means that Stop still
  // restores the defaults if the wait below fails.
  impl_->started = true;
  impl_->Collect();  // whatever came before belongs to nobody
  impl_->lines.clear();
  if (!WaitForInterfaces(impl_->adapters.size())) {
    if (error != nullptr) *error = "the emulated adapters did not come up";
    return false;
  }
  return true;
}

// Safe to repeat, since a second call returns at once; the destructor relies on that. The last
// exchanges are collected before `started` is cleared, so LogLines can still return them
// afterwards.
void Emulator::Stop() {
  if (!impl_->started) return;
  impl_->Collect();
  impl_->started = false;
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    // Each slot gets its default identity back and is then plugged in, because Start or an
    // "unplug" command may have left it unplugged.
    Request(TOVIK_EMU_CONFIGURE, slot, lodera::test::win32::kAdapterIds[slot],
            lodera::test::win32::kAdapterFirmware[slot], 0, nullptr, 0);
    Request(TOVIK_EMU_PLUG, slot, 0, 0, 0, nullptr, 0);
  }
  WaitForInterfaces(kSlots);
}

const std::string& Emulator::directory() const {
  return impl_->directory;
}

// Runs one text command and returns its answer: "ok", the formatted data or an error text.
// Commands that need only the adapter come first, then those that name a chip, then those that
// also take an address; whatever remains at the end is treated as poke.
std::string Emulator::Control(std::string_view line) {
  ControlLine parsed;
  std::string bad;
  if (!ParseControlLine(line, parsed, bad)) return bad;
  const std::vector<std::string_view>& w = parsed.words;
  const std::string_view cmd = parsed.command();
  // Only acknowledged: nothing is stopped, and QuitRequested stays false.
  if (cmd == "quit") return "ok";
  Impl::Adapter* a = impl_->Find(w[1]);
  if (a == nullptr) return ControlError("no adapter " + std::string(w[1]));
  const std::uint32_t slot = a->slot;
  std::uint64_t device = 0;
  std::uint64_t address = 0;
  std::uint64_t value = 0;
  auto done = [](bool ok) { return ok ? std::string("ok") : ControlError("driver refused"); };

  if (cmd == "unplug") return done(Request(TOVIK_EMU_UNPLUG, slot, 0, 0, 0, nullptr, 0));
  if (cmd == "replug") return done(Request(TOVIK_EMU_PLUG, slot, 0, 0, 0, nullptr, 0));
  if (cmd == "stats") return FormatStats(Stats(w[1]));
  if (cmd == "state") {
    TovikEmuState s{};
    if (!Request(TOVIK_EMU_STATE, slot, 0, 0, 0, &s, sizeof(s))) return done(false);
    AdapterState state;
    state.id = s.id;
    state.firmware = s.firmware;
    state.delay = s.delay;
    state.jtag = s.mode == 1;
    state.spimul = s.spimul;
    state.read_bits = s.read_bits;
    state.write_bits = s.write_bits;
    state.hvcmd_ready = s.hvcmd_ready != 0;
    state.hvcmd_values[0] = s.hvcmd_values[0];
    state.hvcmd_values[1] = s.hvcmd_values[1];
    state.in_dfu = s.in_dfu != 0;
    state.plugged = s.plugged != 0;
    return FormatState(state);
  }
  if (cmd == "stall") {
    if (!ControlNumber(w[2], 0xFFFFFFFFu, "number", value, bad)) return bad;
    // The driver holds a stalled request until it is cancelled: a stall the
    // exchange outwaits (below its one-second bound) is not emulated here.
    if (value != 0 && value < 1000)
      return ControlError("stalls below 1000 ms are not emulated by the driver");
    // Only on or off reaches the driver, not the duration: 0 sends 0, while 1000 and 5000 both
    // send 1.
    return done(Request(TOVIK_EMU_STALL, slot, value != 0 ? 1 : 0, 0, 0, nullptr, 0));
  }
  if (cmd == "bad-echo") {
    if (w[2] != "on" && w[2] != "off") return ControlError("usage: bad-echo NAME on|off");
    return done(Request(TOVIK_EMU_BAD_ECHO, slot, w[2] == "on" ? 1 : 0, 0, 0, nullptr, 0));
  }
  if (cmd == "fail-read") {
    if (w[2] == "off") return done(Request(TOVIK_EMU_FAIL_READ, slot, 0, 0, 0, nullptr, 0));
    if (!ControlNumber(w[2], 0xFFFF, "address", address, bad)) return bad;
    return done(
        Request(TOVIK_EMU_FAIL_READ, slot, 1, static_cast<std::uint32_t>(address), 0, nullptr, 0));
  }
  if (cmd == "io-error" || cmd == "faults")
    return ControlError(std::string(cmd) + " is not emulated by the driver");
  // The rest name a chip.
  if (!ControlNumber(w[2], kChipCount - 1, "device", device, bad)) return bad;
  if (cmd == "xap") {
    if (w[3] != "running" && w[3] != "stopped")
      return ControlError("usage: xap NAME DEVICE running|stopped");
    return done(Request(TOVIK_EMU_XAP, slot, w[3] == "stopped" ? 1 : 0,
                        static_cast<std::uint32_t>(device), 0, nullptr, 0));
  }
  if (!ControlNumber(w[3], 0xFFFF, "address", address, bad)) return bad;
  if (cmd == "peek") {
    if (!ControlNumber(w[4], kChipWords, "count", value, bad)) return bad;
    if (value == 0) return ControlError("bad count 0");
    std::vector<std::uint16_t> words;
    // One request per word, with the word returned in the low half of stats.word. The address
    // wraps at 16 bits, so a peek of two words at 0xFFFF reads 0xFFFF and then 0x0000. A refusal
    // discards the words already read.
    for (std::uint64_t i = 0; i < value; ++i) {
      TovikEmuStats stats{};
      if (!Request(TOVIK_EMU_PEEK, slot, static_cast<std::uint32_t>(device),
                   static_cast<std::uint16_t>(address + i), 0, &stats, sizeof(stats)))
        return done(false);
      words.push_back(static_cast<std::uint16_t>(stats.word & 0xFFFFu));
    }
    return HexWords(words);
  }
  // poke: check every word before writing any.
  std::vector<std::uint16_t> words;
  for (std::size_t i = 4; i < w.size(); ++i) {
    if (!ControlNumber(w[i], 0xFFFF, "word", value, bad)) return bad;
    words.push_back(static_cast<std::uint16_t>(value));
  }
  // Addresses wrap at 16 bits as they do for peek.
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!Request(TOVIK_EMU_POKE, slot, static_cast<std::uint32_t>(device),
                 static_cast<std::uint16_t>(address + i), words[i], nullptr, 0))
      return done(false);
  return "ok";
}

// An unknown name or a refused request yields a default-constructed result, not an error.
AdapterStats Emulator::Stats(std::string_view name) const {
  AdapterStats result;
  Impl::Adapter* a = impl_->Find(name);
  TovikEmuStats s{};
  if (a == nullptr || !Request(TOVIK_EMU_STATS, a->slot, 0, 0, 0, &s, sizeof(s))) return result;
  result.exchanges = s.exchanges;
  result.connections = s.opens;
  result.refused = s.refused;
  // Derived, as the value isn't read from the driver: a refused open implies a second client
  // beside the first, giving 2. Otherwise any open gives 1, so five opens with no refusal count as
  // 1, and no opens give 0.
  result.max_clients = s.refused != 0 ? 2 : (s.opens != 0 ? 1 : 0);
  result.failed_replies = s.failures;
  return result;
}

// Fault injection has no counterpart here: the settings are ignored and Faults returns default
// counts.
void Emulator::SetFaults(std::uint64_t, double) {}

FaultCounts Emulator::Faults(std::string_view) const {
  return FaultCounts{};
}

std::vector<std::string> Emulator::AdapterNames() const {
  std::vector<std::string> names;
  for (const auto& a : impl_->adapters) names.push_back(a.spec.name);
  return names;
}

// Returns a device interface path where the name speaks of a socket. The result is empty for an
// unknown name, or when too few interfaces are present: slot 1 needs at least two paths.
std::string Emulator::SocketPath(std::string_view name) const {
  const Impl::Adapter* found = nullptr;
  for (const auto& a : impl_->adapters)
    if (a.spec.name == name) found = &a;
  if (found == nullptr) return "";
  // The interface paths of the plugged adapters, in slot order.
  const std::vector<std::string> paths = InterfacePaths();
  return found->slot < paths.size() ? paths[found->slot] : "";
}

bool Emulator::QuitRequested() const {
  return false;
}

// Fetches new exchanges first, so the result includes those made just before the call. Being const
// doesn't prevent this, as the state changed lies behind impl_.
std::vector<std::string> Emulator::LogLines() const {
  impl_->Collect();
  return impl_->lines;
}

// Collecting before clearing moves each adapter's next_record past the old exchanges; otherwise
// the next LogLines would bring them back.
void Emulator::ClearLog() {
  impl_->Collect();
  impl_->lines.clear();
}

// Earlier exchanges are collected under the old setting, so the change affects only those that
// follow.
void Emulator::KeepLog(bool keep) {
  impl_->Collect();
  impl_->keep_log = keep;
}

}  // namespace tovik::emu
