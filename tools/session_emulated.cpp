// The emulated adapter of --emulate, served inside spitool in a directory
// of its own, with the locks and caches of the session in a namespace of
// their own: for the builds that have the emulator (POSIX).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "emulator.h"
#include "files.h"
#include "numbers.h"
#include "output.h"
#include "session.h"

namespace spitool {

const bool kCanEmulate = true;

void Session::EmulatorDeleter::operator()(tovik::emu::Emulator* emulator) const {
  delete emulator;
}

void Session::StopEmulator() {
  if (emulator_) {
    emulator_->Stop();
    emulator_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(emulator_dir_, ignored);
  }
  if (!namespace_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(namespace_dir_, ignored);
  }
}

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

std::uint64_t Session::EmulatedExchanges() const {
  if (!emulator_) return 0;
  std::uint64_t total = 0;
  for (const auto& name : emulator_->AdapterNames()) total += emulator_->Stats(name).exchanges;
  return total;
}

bool CompleteEmulatedAdapter(std::string& spec, std::string& error) {
  if (spec.rfind("id=", 0) != 0 && spec.find(",id=") == std::string::npos) {
    spec = spec.empty() ? "id=1000" : "id=1000," + spec;
  }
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
}

bool Session::StartEmulator() {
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
  std::unique_ptr<tovik::emu::Emulator, EmulatorDeleter> emulator(new tovik::emu::Emulator());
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
}

}  // namespace spitool
