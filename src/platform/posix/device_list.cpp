// Discovery on POSIX: every adapter's driver listens on a socket in one
// directory, so the present adapters are the sockets found there. Names are
// listed in byte order, which lets a driver (or the emulator) fix the order in
// which the library numbers its adapters by naming their sockets.
//
// A device path names the adapter's mutex, so each adapter must have one
// path however its directory is spelled: the paths are canonical (realpath:
// absolute, no "." or "..", no doubled or trailing slash, no symbolic link),
// and an entry that is a link to a socket is named by the socket it leads to.
//
// Every socket found is listed, so that one the library will not trust still
// holds its port and the others keep their numbers; the exchanges refuse it
// (CheckDeviceSocket), the adapter-id query of discovery first, with a text
// that names the socket and its owner.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/device_list.h"
#include "platform/environment.h"
#include "platform/posix/device_socket.h"
#include "platform/posix/lock_wait.h"
#include "platform/posix/owner_name.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

constexpr const char* kDefaultDeviceDir = "/run/tovik";

// The override must be an absolute path: a relative one would name other
// adapters in every current directory. Empty when it is not.
std::string DeviceDirectory() {
  const char* dir = ReadEnvironment("TOVIK_DEVICE_DIR");
  if (dir == nullptr) return kDefaultDeviceDir;
  return dir[0] == '/' ? dir : "";
}

// The canonical form of `path`; empty when it does not resolve.
std::string Canonical(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  return resolved != nullptr ? std::string(resolved.get()) : std::string();
}

thread_local char t_refusal[512];

// Device paths found trustworthy for good, for every user: root's socket in
// a directory of root's that nobody else may write in, which nobody but root
// can replace. Those are not examined again (three system calls per exchange
// saved); every other socket is, every time. Published whole through an
// atomic pointer, so that a look-up takes no lock (nor finds one held by a
// forked child); every list stays reachable from the newest, never freed.
struct Trusted {
  std::vector<std::string> paths;
  const Trusted* older;
};
std::atomic<const Trusted*> g_trusted{nullptr};

bool IsTrusted(const char* path) {
  const Trusted* list = g_trusted.load(std::memory_order_acquire);
  return list != nullptr &&
         std::find(list->paths.begin(), list->paths.end(), path) != list->paths.end();
}

// Without the memory for a new list the socket is simply examined again
// next time; a list that could not be filled is not kept.
void Trust(const char* path) noexcept {
  const Trusted* list = g_trusted.load(std::memory_order_acquire);
  for (;;) {
    std::unique_ptr<Trusted> fresh(new (std::nothrow) Trusted{{}, list});
    if (fresh == nullptr) return;
    try {
      if (list != nullptr) fresh->paths = list->paths;
      fresh->paths.emplace_back(path);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (g_trusted.compare_exchange_weak(list, fresh.get(), std::memory_order_acq_rel)) {
      fresh.release();
      return;
    }
  }
}

}  // namespace

const char* DeviceSocketRefusalText() {
  return t_refusal;
}

int CheckDeviceSocket(const char* path) {
  if (path != nullptr && IsTrusted(path)) return 0;
  struct stat socket_info {};
  if (path == nullptr || ::lstat(path, &socket_info) != 0 || !S_ISSOCK(socket_info.st_mode)) {
    return 0;
  }
  const unsigned uid = static_cast<unsigned>(::geteuid());
  const unsigned owner = static_cast<unsigned>(socket_info.st_uid);
  if (owner != 0 && owner != uid) {
    std::snprintf(t_refusal, sizeof t_refusal,
                  "The device socket %s belongs to %s, neither root nor this user (uid %u)", path,
                  OwnerName(owner).c_str(), uid);
    errno = kDeviceSocketRefused;
    return kDeviceSocketRefused;
  }
  // Whoever may write in the directory may replace the socket between this
  // check and the connect.
  std::string dir = path;
  const std::size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  struct stat dir_info {};
  if (::stat(dir.c_str(), &dir_info) == 0 && (dir_info.st_mode & S_IWOTH) != 0) {
    std::snprintf(t_refusal, sizeof t_refusal,
                  "The device directory %s (of %s, owned by %s) is writable by others "
                  "(mode %04o)",
                  dir.c_str(), path, OwnerName(static_cast<unsigned>(dir_info.st_uid)).c_str(),
                  static_cast<unsigned>(dir_info.st_mode & 07777));
    errno = kDeviceSocketRefused;
    return kDeviceSocketRefused;
  }
  if (socket_info.st_uid == 0 && dir_info.st_nlink > 0 && dir_info.st_uid == 0 &&
      (dir_info.st_mode & 022) == 0) {
    Trust(path);
  }
  return 0;
}

std::vector<std::string> ListAdapterPaths(std::size_t limit, SystemCode* failure) {
  if (failure != nullptr) *failure = 0;
  std::vector<std::string> names;
  // A directory that is not there holds no adapters; any other reason not to
  // read it is the system's failure to list them.
  const auto failed = [failure](int error) {
    if (failure != nullptr && error != ENOENT && error != ENOTDIR) {
      *failure = static_cast<SystemCode>(error);
    }
    errno = error;
  };
  const std::string dir = Canonical(DeviceDirectory());
  if (dir.empty()) {
    failed(errno);
    return names;
  }
  // Owned so that an allocation failure while listing still closes it; its
  // descriptor is above 2, like every other of the library's.
  const int dir_fd = sys::Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    failed(errno);
    return names;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(dir_fd), ::closedir);
  if (stream == nullptr) {
    const int error = errno;
    ::close(dir_fd);
    failed(error);
    return names;
  }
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
  // Discovery is rare and already touches every adapter: the moment to let
  // lock files of adapters that are gone go.
  ForgetUnusedLockFiles();
  return paths;
}

}  // namespace lodera::platform
