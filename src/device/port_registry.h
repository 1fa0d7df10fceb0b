// PortRegistry: the process-wide list of present adapters, numbered as ports
// in discovery order and optionally renumbered by "tovikmap.txt".
//
// It exists while at least one TovikStream holds it: the first hold discovers
// the adapters (one adapter-id exchange each) and applies the mapping file;
// the last release discards it. While it exists the maps never change, so a
// caller holding a stream reads them without the lock.
// Lock order: stream table lock, then the registry lock, then adapter mutexes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <lodera/spifns.h>

namespace lodera {

inline constexpr std::uint32_t kMaxPorts = SPIFNS_FIRST_ADAPTER_ID;  // ids start above the ports

struct PortEntry {
  std::uint32_t adapter_id;
  std::string device_path;
};

using PortTable = std::map<std::uint32_t, PortEntry>;
using IdMap = std::map<std::uint32_t, std::uint32_t>;  // id -> port

// Load step 3 and its clean-up: the registry lock.
void PortRegistry_Load();
void PortRegistry_Unload();

// False only when this call read the mapping file and found a syntax error
// (then recorded as the last error). A failed open still counts as a hold.
// Running out of memory throws std::bad_alloc and leaves no hold and no
// registry behind.
bool PortRegistry_Open();
void PortRegistry_Release();

void Tovik_EnumerateDevices();
void Tovik_AddDevice(const char* device_path);
std::uint32_t Tovik_GetAdapterId(const char* device_path);

// Opens `name` in the common documents folder, else in the current
// directory; `display_name` receives the path shown in messages.
std::FILE* OpenCommonDocumentsFile(const char* name, std::string& display_name);

// Look-ups for holders of a stream (no lock: the maps cannot change).
const PortEntry* PortRegistry_FindPort(std::uint32_t port);
bool PortRegistry_FindId(std::uint32_t id, std::uint32_t& port);

struct EnumeratedPort {
  int port;
  std::string name;  // "USB SPI (%lu)" with the adapter id
};
// The ports below 32 in increasing order, collected under the registry lock;
// empty when no registry exists.
std::vector<EnumeratedPort> PortRegistry_Collect();

}  // namespace lodera
