// Discovery on POSIX: every adapter's driver listens on a socket in one
// directory, so the present adapters are the sockets found there. Names are
// listed in byte order, which lets a driver (or the emulator) fix the order in
// which the library numbers its adapters by naming their sockets.
//
// A device path names the adapter's mutex, so each adapter must have one
// path however its directory is spelled: the paths are canonical (realpath:
// absolute, no "." or "..", no doubled or trailing slash, no symbolic link),
// and an entry that is a link to a socket is named by the socket it leads to.
#include <dirent.h>
#include <stdlib.h>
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

// The canonical form of `path`; empty when it does not resolve.
std::string Canonical(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  return resolved != nullptr ? std::string(resolved.get()) : std::string();
}

}  // namespace

std::vector<std::string> ListAdapterPaths(std::size_t limit) {
  std::vector<std::string> names;
  const std::string dir = Canonical(DeviceDirectory());
  if (dir.empty()) return names;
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
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) {
    std::string path = dir + '/' + name;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      std::string target = Canonical(path);
      if (target.empty()) continue;  // gone since it was listed
      path = std::move(target);
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace lodera::platform
