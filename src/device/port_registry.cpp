// PortRegistry: discovery of the present adapters, their numbering as ports,
// and the renumbering by the mapping file.

#include "device/port_registry.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/byte_order.h"
#include "device/command_packet.h"
#include "device/mapping_file.h"
#include "device/opcodes.h"
#include "device/transport.h"
#include "platform/device_list.h"
#include "platform/folders.h"
#include "platform/fork.h"
#include "platform/system_error.h"
#include "shared/named_mutex.h"

namespace lodera {
namespace {

constexpr const char* kMappingFileName = "tovikmap.txt";
constexpr const char* kCurrentDirectoryDisplay = "<application directory>";

// The registry lock guards the hold count and the building and discarding of
// both maps. It may be taken while the stream table's lock is held (a last
// stream release); adapter mutexes are taken inside it during discovery.
// Readers holding a stream read the maps without it: the maps cannot change
// while any stream exists.
CriticalSection* g_registry_lock = nullptr;
int g_holds = 0;
std::unique_ptr<PortTable> g_ports;
std::unique_ptr<IdMap> g_ids;
// The first open could not list the adapters: the (empty) maps are not the
// machine's, and the next open lists again.
bool g_unlisted = false;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Steps after discovery: the optional mapping file. True unless the file
// has a syntax error.
bool ApplyMappingFileIfPresent() {
  std::string display_name;
  const std::unique_ptr<std::FILE, FileCloser> file(
      OpenCommonDocumentsFile(kMappingFileName, display_name));
  if (file == nullptr) return true;

  if (std::fgetc(file.get()) == EOF) return true;
  std::rewind(file.get());

  IdMap mapped;
  if (!ApplyMappingFile(file.get(), display_name.c_str(), *g_ids, mapped)) return false;
  *g_ids = std::move(mapped);
  return true;
}

// A fork waits for the registry's lock, which discovery holds through its
// exchanges, and holds it through the fork, so that a child never inherits
// it held by a thread it does not have. Taken after the stream table's, as
// everywhere, before the shared segments' and before any lock of the
// platform (lock_table.h).
CriticalSection* RegistryLock() {
  return g_registry_lock;
}

}  // namespace

void PortRegistry_Load() {
  platform::HoldThroughForks<&RegistryLock, platform::LockRank::kPortRegistry>();
  g_registry_lock = CriticalSection_Create();
}

void PortRegistry_Unload() {
  CriticalSection_Destroy(g_registry_lock);
  g_registry_lock = nullptr;
}

RegistryOpen PortRegistry_Open() {
  CriticalSectionGuard guard(g_registry_lock);
  // Streams made while the listing failed all fail (their creators destroy
  // them), so nobody reads the maps: the next open lists afresh.
  if (g_holds++ > 0 && !g_unlisted) return RegistryOpen::kOpened;
  try {
    g_ids.reset();
    g_ports.reset();
    g_unlisted = !Tovik_EnumerateDevices();
    if (g_unlisted) return RegistryOpen::kListingFailed;
    return ApplyMappingFileIfPresent() ? RegistryOpen::kOpened : RegistryOpen::kMappingFileError;
  } catch (...) {
    // Memory ran out while building. The caller gets no stream and so gives
    // no hold back: leave neither a hold nor a half-built registry behind,
    // so that the next open discovers afresh.
    g_holds = 0;
    g_unlisted = false;
    g_ids.reset();
    g_ports.reset();
    throw;
  }
}

void PortRegistry_Release() {
  CriticalSectionGuard guard(g_registry_lock);
  if (--g_holds == 0) {
    g_unlisted = false;
    g_ids.reset();
    g_ports.reset();
  }
}

bool Tovik_EnumerateDevices() {
  if (g_ports) return true;
  g_ports = std::make_unique<PortTable>();
  g_ids = std::make_unique<IdMap>();
  platform::SystemCode failure = 0;
  const std::vector<std::string> paths = platform::ListAdapterPaths(kMaxPorts, &failure);
  if (failure != 0) {
    platform::SetLastSystemError(failure);
    char system_text[kLastErrorMessageSize];
    SystemErrorText(system_text, kLastErrorMessageSize);
    RaiseError(kErrOpenDriver, 0, "%s: Unable to list the adapters", system_text);
    return false;
  }
  for (const std::string& path : paths) Tovik_AddDevice(path.c_str());
  return true;
}

void Tovik_AddDevice(const char* device_path) {
  if (g_ports->size() >= kMaxPorts) return;
  const std::uint32_t id = Tovik_GetAdapterId(device_path);
  const auto port = static_cast<std::uint32_t>(g_ports->size());
  const std::uint32_t adapter_id = (id >= kMaxPorts && g_ids->count(id) == 0) ? id : port;
  // emplace never replaces an existing entry.
  g_ids->emplace(adapter_id, port);
  g_ids->emplace(port, port);
  g_ports->emplace(port, PortEntry{adapter_id, device_path});
}

std::uint32_t Tovik_GetAdapterId(const char* device_path) {
  CommandPacket packet;
  packet.Clear();
  packet.SetSendLength(3);
  packet.SetReplyLength(6);
  packet.SetOpcode(tovik::kOpAdapterId);
  if (!Tovik_Command(packet, device_path, packet)) return 0;
  return bytes::GetBe32(packet.bytes + 7);
}

std::FILE* OpenCommonDocumentsFile(const char* name, std::string& display_name) {
  const char separator = platform::PathSeparator();
  std::string folder;
  if (platform::CommonDocumentsFolder(folder)) {
    std::string path = folder + separator + name;
    if (std::FILE* file = std::fopen(path.c_str(), "r")) {
      display_name = std::move(path);
      return file;
    }
  }
  display_name = std::string(kCurrentDirectoryDisplay) + separator + name;
  return std::fopen(name, "r");
}

const PortEntry* PortRegistry_FindPort(std::uint32_t port) {
  if (!g_ports) return nullptr;
  const auto it = g_ports->find(port);
  return it == g_ports->end() ? nullptr : &it->second;
}

bool PortRegistry_FindId(std::uint32_t id, std::uint32_t& port) {
  if (!g_ids) return false;
  const auto it = g_ids->find(id);
  if (it == g_ids->end()) return false;
  port = it->second;
  return true;
}

std::vector<EnumeratedPort> PortRegistry_Collect() {
  std::vector<EnumeratedPort> ports;
  CriticalSectionGuard guard(g_registry_lock);
  if (!g_ids || !g_ports) return ports;
  for (const auto& [id, port] : *g_ids) {
    if (id >= kMaxPorts) break;
    const auto entry = g_ports->find(port);
    if (entry == g_ports->end()) continue;
    char name[32];
    BoundedFormat(name, static_cast<int>(sizeof name), "USB SPI (%lu)",
                  static_cast<unsigned long>(entry->second.adapter_id));
    ports.push_back({static_cast<int>(id), name});
  }
  return ports;
}

}  // namespace lodera
