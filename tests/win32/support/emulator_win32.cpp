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
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "control.h"
#include "emulated_driver.h"
#include "emulator.h"

namespace tovik::emu {
namespace {

constexpr std::uint32_t kSlots = 3;

bool Request(std::uint32_t command, std::uint32_t slot, std::uint32_t arg0, std::uint32_t arg1,
             std::uint32_t arg2, void* answer, DWORD answer_size) {
  HANDLE control =
      CreateFileA(TOVIK_EMU_CONTROL_PATH, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) return false;
  TovikEmuRequest request{command | TOVIK_EMU_BY_SLOT, slot, arg0, arg1, arg2};
  TovikEmuStats ignored{};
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

bool ParseNumber(const std::string& text, std::uint64_t limit, std::uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (end == nullptr || *end != '\0' || value > limit) return false;
  out = value;
  return true;
}

std::string Word(std::uint64_t value, int digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buffer;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) text += ' ';
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// {7AC3548C-4E55-49BE-8DB1-F473F4246A58}
const GUID kTovikInterface = {
    0x7AC3548C, 0x4E55, 0x49BE, {0x8D, 0xB1, 0xF4, 0x73, 0xF4, 0x24, 0x6A, 0x58}};

std::vector<std::string> InterfacePaths() {
  std::vector<std::string> paths;
  HDEVINFO list = SetupDiGetClassDevsA(&kTovikInterface, nullptr, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) return paths;
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(list, nullptr, &kTovikInterface, i, &data)) break;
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

bool WaitForInterfaces(std::size_t count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (InterfacePaths().size() == count) return true;
    Sleep(50);
  }
  return false;
}

}  // namespace

std::string FormatStats(const AdapterStats& stats) {
  return "exchanges=" + std::to_string(stats.exchanges) +
         " connections=" + std::to_string(stats.connections) +
         " refused=" + std::to_string(stats.refused) +
         " max_clients=" + std::to_string(stats.max_clients) +
         " failed=" + std::to_string(stats.failed_replies);
}

bool ParseAdapterSpec(std::string_view text, AdapterSpec& spec, std::string& error) {
  AdapterSpec result;
  bool have_id = false;
  std::string items(text);
  std::stringstream stream(items);
  std::string item;
  while (std::getline(stream, item, ',')) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      error = "expected KEY=VALUE: " + item;
      return false;
    }
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    std::uint64_t number = 0;
    if (key == "id" || key == "fw") {
      if (!ParseNumber(value, key == "id" ? 0xFFFFFFFFu : 0xFFFFu, number)) {
        error = "bad " + key + " " + value;
        return false;
      }
      if (key == "id") {
        result.id = static_cast<std::uint32_t>(number);
        have_id = true;
      } else {
        result.firmware = static_cast<std::uint16_t>(number);
      }
    } else if (key == "name") {
      result.name = value;
    } else if (key == "image") {
      result.image = value;
    } else {
      error = "unknown key " + key;
      return false;
    }
  }
  if (!have_id) {
    error = "missing id=";
    return false;
  }
  spec = std::move(result);
  return true;
}

struct Emulator::Impl {
  struct Adapter {
    AdapterSpec spec;
    std::uint32_t slot;
    std::uint32_t next_record = 0;  // the first exchange not read into the log yet
  };
  std::vector<Adapter> adapters;
  std::string directory;
  bool started = false;
  bool keep_log = true;
  std::vector<std::string> lines;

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
        a.next_record = record.sequence + 1;
        if (!keep_log) continue;
        lines.push_back(a.spec.name + " > " + Hex(record.input, record.input_size));
        lines.push_back(a.spec.name + " < " + Hex(record.reply, record.reply_size));
      }
    }
  }
};

Emulator::Emulator() : impl_(std::make_unique<Impl>()) {}

Emulator::~Emulator() {
  Stop();
}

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
  impl_->started = true;
  impl_->Collect();  // whatever came before belongs to nobody
  impl_->lines.clear();
  if (!WaitForInterfaces(impl_->adapters.size())) {
    if (error != nullptr) *error = "the emulated adapters did not come up";
    return false;
  }
  return true;
}

void Emulator::Stop() {
  if (!impl_->started) return;
  impl_->Collect();
  impl_->started = false;
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    Request(TOVIK_EMU_CONFIGURE, slot, lodera::test::win32::kAdapterIds[slot],
            lodera::test::win32::kAdapterFirmware[slot], 0, nullptr, 0);
    Request(TOVIK_EMU_PLUG, slot, 0, 0, 0, nullptr, 0);
  }
  WaitForInterfaces(kSlots);
}

const std::string& Emulator::directory() const {
  return impl_->directory;
}

std::string Emulator::Control(std::string_view line) {
  std::vector<std::string> w;
  {
    std::stringstream stream{std::string(line)};
    std::string word;
    while (stream >> word) w.push_back(word);
  }
  if (w.empty()) return "error: empty command";
  if (w[0] == "quit") return "ok";
  if (w.size() < 2) return "error: usage: " + w[0] + " NAME ...";
  Impl::Adapter* a = impl_->Find(w[1]);
  if (a == nullptr) return "error: no adapter " + w[1];
  const std::string& cmd = w[0];
  const std::uint32_t slot = a->slot;
  std::uint64_t n1 = 0;
  std::uint64_t n2 = 0;
  std::uint64_t n3 = 0;
  auto done = [](bool ok) { return ok ? std::string("ok") : std::string("error: driver refused"); };

  if (cmd == "unplug") return done(Request(TOVIK_EMU_UNPLUG, slot, 0, 0, 0, nullptr, 0));
  if (cmd == "replug") return done(Request(TOVIK_EMU_PLUG, slot, 0, 0, 0, nullptr, 0));
  if (cmd == "stats") return FormatStats(Stats(w[1]));
  if (cmd == "state") {
    TovikEmuState s{};
    if (!Request(TOVIK_EMU_STATE, slot, 0, 0, 0, &s, sizeof(s))) return "error: driver refused";
    return "id=" + Word(s.id, 8) + " fw=" + Word(s.firmware, 4) +
           " delay=" + std::to_string(s.delay) + " mode=" + (s.mode == 1 ? "jtag" : "spi") +
           " spimul=" + std::to_string(s.spimul) + " read_bits=" + Word(s.read_bits, 4) +
           " write_bits=" + Word(s.write_bits, 4) + " hvcmd=" +
           (s.hvcmd_ready != 0 ? Word(s.hvcmd_values[0], 4) + "," + Word(s.hvcmd_values[1], 4)
                               : std::string("off")) +
           " dfu=" + (s.in_dfu != 0 ? "yes" : "no") + " plugged=" + (s.plugged != 0 ? "yes" : "no");
  }
  if (w.size() < 3) return "error: usage: " + cmd + " NAME ...";
  if (cmd == "stall") {
    if (!ParseNumber(w[2], 0xFFFFFFFFu, n1)) return "error: bad number " + w[2];
    // The driver holds a stalled request until it is cancelled: a stall the
    // exchange outwaits (below its one-second bound) is not emulated here.
    if (n1 != 0 && n1 < 1000) return "error: stalls below 1000 ms are not emulated by the driver";
    return done(Request(TOVIK_EMU_STALL, slot, n1 != 0 ? 1 : 0, 0, 0, nullptr, 0));
  }
  if (cmd == "bad-echo") {
    if (w[2] != "on" && w[2] != "off") return "error: usage: bad-echo NAME on|off";
    return done(Request(TOVIK_EMU_BAD_ECHO, slot, w[2] == "on" ? 1 : 0, 0, 0, nullptr, 0));
  }
  if (cmd == "fail-read") {
    if (w[2] == "off") return done(Request(TOVIK_EMU_FAIL_READ, slot, 0, 0, 0, nullptr, 0));
    if (!ParseNumber(w[2], 0xFFFF, n1)) return "error: bad address " + w[2];
    return done(
        Request(TOVIK_EMU_FAIL_READ, slot, 1, static_cast<std::uint32_t>(n1), 0, nullptr, 0));
  }
  if (cmd == "io-error" || cmd == "faults")
    return "error: " + cmd + " is not emulated by the driver";
  if (!ParseNumber(w[2], 16, n1)) return "error: bad device " + w[2];
  if (cmd == "xap") {
    if (w.size() < 4 || (w[3] != "running" && w[3] != "stopped"))
      return "error: usage: xap NAME DEVICE running|stopped";
    return done(Request(TOVIK_EMU_XAP, slot, w[3] == "stopped" ? 1 : 0,
                        static_cast<std::uint32_t>(n1), 0, nullptr, 0));
  }
  if (w.size() < 4 || !ParseNumber(w[3], 0xFFFF, n2)) return "error: bad address";
  if (cmd == "peek") {
    if (w.size() < 5 || !ParseNumber(w[4], 65536, n3) || n3 == 0) return "error: bad count";
    std::string text;
    for (std::uint64_t i = 0; i < n3; ++i) {
      TovikEmuStats stats{};
      if (!Request(TOVIK_EMU_PEEK, slot, static_cast<std::uint32_t>(n1),
                   static_cast<std::uint16_t>(n2 + i), 0, &stats, sizeof(stats)))
        return "error: driver refused";
      char word[8];
      std::snprintf(word, sizeof word, "%s%04X", i == 0 ? "" : " ", stats.word & 0xFFFFu);
      text += word;
    }
    return text;
  }
  if (cmd == "poke") {
    std::vector<std::uint16_t> words;
    for (std::size_t i = 4; i < w.size(); ++i) {
      if (!ParseNumber(w[i], 0xFFFF, n3)) return "error: bad word " + w[i];
      words.push_back(static_cast<std::uint16_t>(n3));
    }
    for (std::size_t i = 0; i < words.size(); ++i)
      if (!Request(TOVIK_EMU_POKE, slot, static_cast<std::uint32_t>(n1),
                   static_cast<std::uint16_t>(n2 + i), words[i], nullptr, 0))
        return "error: driver refused";
    return "ok";
  }
  return "error: unknown command " + cmd;
}

AdapterStats Emulator::Stats(std::string_view name) const {
  AdapterStats result;
  Impl::Adapter* a = impl_->Find(name);
  TovikEmuStats s{};
  if (a == nullptr || !Request(TOVIK_EMU_STATS, a->slot, 0, 0, 0, &s, sizeof(s))) return result;
  result.exchanges = s.exchanges;
  result.connections = s.opens;
  result.refused = s.refused;
  result.max_clients = s.refused != 0 ? 2 : (s.opens != 0 ? 1 : 0);
  result.failed_replies = s.failures;
  return result;
}

void Emulator::SetFaults(std::uint64_t, double) {}

FaultCounts Emulator::Faults(std::string_view) const {
  return FaultCounts{};
}

std::vector<std::string> Emulator::AdapterNames() const {
  std::vector<std::string> names;
  for (const auto& a : impl_->adapters) names.push_back(a.spec.name);
  return names;
}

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

std::vector<std::string> Emulator::LogLines() const {
  impl_->Collect();
  return impl_->lines;
}

void Emulator::ClearLog() {
  impl_->Collect();
  impl_->lines.clear();
}

void Emulator::KeepLog(bool keep) {
  impl_->Collect();
  impl_->keep_log = keep;
}

}  // namespace tovik::emu
