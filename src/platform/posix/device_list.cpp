// Discovery on POSIX: every adapter's driver listens on a socket in one
// directory, so the present adapters are the sockets found there. Names are
// listed in byte order, which lets a driver (or the emulator) fix the order in
// which the library numbers its adapters by naming their sockets.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/device_list.h"

namespace lodera::platform {
namespace {

constexpr const char* kDefaultDeviceDir = "/run/tovik";

std::string DeviceDirectory() {
  const char* dir = std::getenv("TOVIK_DEVICE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : kDefaultDeviceDir;
}

}  // namespace

std::vector<std::string> ListAdapterPaths(std::size_t limit) {
  std::vector<std::string> names;
  std::string dir = DeviceDirectory();
  // Owned so that an allocation failure while listing still closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (stream == nullptr) return names;
  while (dirent* entry = ::readdir(stream.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // stat, not the entry's type: a symbolic link to an adapter's socket counts.
    struct stat info {};
    if (::stat((dir + '/' + name).c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    names.push_back(std::move(name));
  }
  stream.reset();

  std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
  if (names.size() > limit) names.resize(limit);
  for (std::string& name : names) name = dir + '/' + name;
  return names;
}

}  // namespace lodera::platform
