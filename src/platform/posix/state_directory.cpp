#include "platform/posix/state_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/environment.h"
#include "platform/posix/device_socket.h"
#include "platform/posix/owner_name.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

using posix::Descriptor;

// A file name stays well inside NAME_MAX (255) even with a hash appended.
constexpr std::size_t kMaxFileName = 200;
constexpr std::size_t kHeadOfLongName = 180;
constexpr const char* kAccountParent = "/dev/shm";
constexpr const char* kOverride = "LODERA_RUNTIME_DIR";
// Names of the account's place tried after one another user took.
constexpr int kAccountNames = 4;

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The calling thread's latest refusal, for the system text of kStateRefused.
thread_local char t_refusal[768];

using R = Result<StateDirectory>;

[[gnu::format(printf, 1, 2)]] R Refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(t_refusal, sizeof t_refusal, format, args);
  va_end(args);
  errno = kStateRefused;
  return R::Failure(static_cast<SystemCode>(kStateRefused));
}

unsigned Mode(const struct stat& info) {
  return static_cast<unsigned>(info.st_mode & 07777);
}

// O_NOFOLLOW refuses a symbolic link, O_DIRECTORY anything that is not a
// directory. O_RDONLY, since the guard of the shared blocks is a lock on it.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The device's state directory, when the driver made one. `absent` is set
// when there is none (nor a socket to judge it by): the account's place is
// used then.
R OpenDeviceState(const char* device_path, bool& absent) {
  absent = false;
  const std::string path = DeviceStateDirectoryPath(device_path);
  struct stat socket {};
  // A socket the library will not talk to (device_socket.h) lends its
  // directory no trust either; its exchanges are refused with their own text.
  if (::lstat(device_path, &socket) != 0 || !S_ISSOCK(socket.st_mode) ||
      CheckDeviceSocket(device_path) != 0) {
    absent = true;
    return R::Failure(ENOENT);
  }
  Descriptor dir(sys::Open(path.c_str(), kDirectoryFlags));
  if (!dir.valid()) {
    const int error = errno;
    if (error == ENOENT) {
      absent = true;
      return R::Failure(ENOENT);
    }
    if (error == ELOOP || error == ENOTDIR) {
      return Refuse(
          "The state directory %s of the adapter %s is not a directory (or is a symbolic link); "
          "its driver must make it a directory, owned and moded like the device",
          path.c_str(), device_path);
    }
    // What is there, beside what it must be like.
    char what[160] = "";
    struct stat found {};
    if (::lstat(path.c_str(), &found) == 0) {
      std::snprintf(what, sizeof what, " (owner %s, mode %04o)",
                    OwnerName(static_cast<unsigned>(found.st_uid)).c_str(), Mode(found));
    }
    return Refuse(
        "The state directory %s%s of the adapter %s cannot be opened by uid %u: %s; its driver "
        "must let in everyone who may open the device (owner %s, mode %04o)",
        path.c_str(), what, device_path, static_cast<unsigned>(::geteuid()), std::strerror(error),
        OwnerName(static_cast<unsigned>(socket.st_uid)).c_str(), Mode(socket));
  }
  struct stat info {};
  if (sys::Fstat(dir.fd(), &info) != 0) {
    return Refuse("The state directory %s cannot be examined: %s", path.c_str(),
                  std::strerror(errno));
  }
  // Whoever may write in it may hold the adapter's lock and change its
  // caches: no class of users that may not write the socket.
  const unsigned dir_writers = Mode(info) & 022;
  const unsigned socket_writers = Mode(socket) & 022;
  if (info.st_uid != socket.st_uid || info.st_gid != socket.st_gid ||
      (dir_writers & ~socket_writers) != 0) {
    return Refuse(
        "The state directory %s (owner %s, group %u, mode %04o) is not like its device %s "
        "(owner %s, group %u, mode %04o); its driver must give it the device's owner and group "
        "and let nobody write in it who may not open the device",
        path.c_str(), OwnerName(static_cast<unsigned>(info.st_uid)).c_str(),
        static_cast<unsigned>(info.st_gid), Mode(info), device_path,
        OwnerName(static_cast<unsigned>(socket.st_uid)).c_str(),
        static_cast<unsigned>(socket.st_gid), Mode(socket));
  }
  StateDirectory state;
  state.dir = std::move(dir);
  state.path = path;
  state.file_mode = 0600 | ((Mode(info) & 020) != 0 ? 060 : 0) | ((Mode(info) & 002) != 0 ? 06 : 0);
  state.of_device = true;
  return state;
}

// `leaf` in `parent` (described as `parent_path`), made 0700 when missing
// and checked: a directory of this user's own, closed to writers other than
// the user. `taken` is set when it belongs to another user.
R OpenAccountLeaf(int parent, const std::string& parent_path, const std::string& leaf, unsigned uid,
                  bool& taken) {
  taken = false;
  const std::string path = parent_path + "/" + leaf;
  Descriptor dir(sys::OpenAt(parent, leaf.c_str(), kDirectoryFlags));
  if (!dir.valid() && errno == ENOENT) {
    if (sys::MkdirAt(parent, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      return Refuse(
          "The directory %s for the locks and caches of adapters whose driver offers no state "
          "directory cannot be created: %s; let this user write in %s, or give the adapter's "
          "driver a state directory",
          path.c_str(), std::strerror(errno), parent_path.c_str());
    }
    dir = Descriptor(sys::OpenAt(parent, leaf.c_str(), kDirectoryFlags));
  }
  struct stat info {};
  if (!dir.valid()) {
    const int error = errno;
    // Ours and closed to writers, a umask of 0777 left it unopenable: given
    // its mode back by name.
    if (error == EACCES && sys::FstatAt(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 022) == 0 &&
        sys::FchmodAt(parent, leaf.c_str(), 0700) == 0) {
      dir = Descriptor(sys::OpenAt(parent, leaf.c_str(), kDirectoryFlags));
    }
    if (!dir.valid()) {
      if (error == ELOOP || error == ENOTDIR) {
        return Refuse(
            "The directory %s for the adapters' locks and caches is a symbolic link or "
            "not a directory; remove it",
            path.c_str());
      }
      if (sys::FstatAt(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        taken = info.st_uid != uid;
        return Refuse(
            "The directory %s for the adapters' locks and caches (owner %s, mode %04o) cannot be "
            "opened by uid %u: %s; remove it, or give the adapter's driver a state directory",
            path.c_str(), OwnerName(static_cast<unsigned>(info.st_uid)).c_str(), Mode(info), uid,
            std::strerror(error));
      }
      return Refuse(
          "The directory %s for the adapters' locks and caches cannot be opened: %s; give the "
          "adapter's driver a state directory, or set LODERA_RUNTIME_DIR",
          path.c_str(), std::strerror(error));
    }
  }
  if (sys::Fstat(dir.fd(), &info) != 0) {
    return Refuse("The directory %s cannot be examined: %s", path.c_str(), std::strerror(errno));
  }
  if (info.st_uid != uid) {
    taken = true;
    return Refuse(
        "The directory %s for the adapters' locks and caches belongs to %s, not to this user "
        "(uid %u); remove it, or give the adapter's driver a state directory",
        path.c_str(), OwnerName(static_cast<unsigned>(info.st_uid)).c_str(), uid);
  }
  if ((info.st_mode & 022) != 0) {
    // Others may have put files of theirs in it: not ours to trust or repair.
    return Refuse(
        "The directory %s for the adapters' locks and caches is writable by group or others "
        "(mode %04o, not 0700); remove it",
        path.c_str(), Mode(info));
  }
  if (Mode(info) != 0700 && sys::Fchmod(dir.fd(), 0700) != 0) {
    return Refuse("The directory %s (mode %04o) cannot be made 0700: %s", path.c_str(), Mode(info),
                  std::strerror(errno));
  }
  StateDirectory state;
  state.dir = std::move(dir);
  state.path = path;
  return state;
}

// The account's place: the override's "lodera", or the first of
// /dev/shm/lodera-<uid>, .1, .2, ... that is not another user's.
R OpenAccountState(const char* device_path) {
  const unsigned uid = static_cast<unsigned>(::geteuid());
  const char* override_dir = ReadEnvironment(kOverride);
  const char* why = device_path != nullptr && *device_path != '\0'
                        ? "its driver offers no state directory"
                        : "it belongs to no adapter";
  if (override_dir != nullptr) {
    if (override_dir[0] != '/') {
      return Refuse(
          "The runtime directory %s (LODERA_RUNTIME_DIR) is not an absolute path; set "
          "it to one, or unset it",
          override_dir);
    }
    Descriptor parent(sys::Open(override_dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (!parent.valid() || sys::Fstat(parent.fd(), &info) != 0) {
      return Refuse(
          "The runtime directory %s (LODERA_RUNTIME_DIR) cannot be opened: %s; make it a "
          "directory of this user's own (mode 0700), or unset it",
          override_dir, std::strerror(errno));
    }
    // Checked on every use: whoever may write in it may replace "lodera".
    if (info.st_uid != uid) {
      return Refuse(
          "The runtime directory %s (LODERA_RUNTIME_DIR) belongs to %s, not to this user (uid "
          "%u); point it to a directory of this user's own, or unset it",
          override_dir, OwnerName(static_cast<unsigned>(info.st_uid)).c_str(), uid);
    }
    if ((info.st_mode & 022) != 0) {
      return Refuse(
          "The runtime directory %s (LODERA_RUNTIME_DIR) is writable by group or others (mode "
          "%04o); make it 0700, or unset it",
          override_dir, Mode(info));
    }
    bool taken = false;
    return OpenAccountLeaf(parent.fd(), override_dir, "lodera", uid, taken);
  }
  Descriptor parent(sys::Open(kAccountParent, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (!parent.valid() || sys::Fstat(parent.fd(), &info) != 0) {
    return Refuse(
        "There is no place for the lock and caches of an adapter whose driver offers no state "
        "directory (%s): %s cannot be opened: %s; set LODERA_RUNTIME_DIR to a directory of "
        "this user's own, or give the adapter's driver a state directory",
        why, kAccountParent, std::strerror(errno));
  }
  if (info.st_uid != 0 || ((info.st_mode & 002) != 0 && (info.st_mode & S_ISVTX) == 0)) {
    return Refuse(
        "%s (owner %s, mode %04o) is not root's with the sticky bit: not a place for "
        "the adapters' locks and caches; set LODERA_RUNTIME_DIR",
        kAccountParent, OwnerName(static_cast<unsigned>(info.st_uid)).c_str(), Mode(info));
  }
  const std::string leaf = "lodera-" + std::to_string(uid);
  for (int i = 0;; ++i) {
    const std::string name = i == 0 ? leaf : leaf + "." + std::to_string(i);
    bool taken = false;
    R opened = OpenAccountLeaf(parent.fd(), kAccountParent, name, uid, taken);
    if (opened || !taken || i + 1 == kAccountNames) return opened;
  }
}

}  // namespace

const char* StateRefusalText() {
  return t_refusal;
}

std::string DeviceStateDirectoryPath(std::string_view device_path) {
  return std::string(device_path) + ".state";
}

std::string AccountStateDirectoryPath() {
  if (const char* override_dir = ReadEnvironment(kOverride)) {
    return std::string(override_dir) + "/lodera";
  }
  return std::string(kAccountParent) + "/lodera-" + std::to_string(::geteuid());
}

Result<StateDirectory> OpenStateDirectory(const char* device_path) {
  if (device_path != nullptr && *device_path != '\0') {
    bool absent = false;
    R device = OpenDeviceState(device_path, absent);
    if (device || !absent) return device;
  }
  return OpenAccountState(device_path);
}

int OpenStateFile(int dir_fd, const char* name, mode_t file_mode) {
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = sys::OpenAt(dir_fd, name, flags);
    if (fd >= 0) return fd;
    if (errno == EACCES) {
      // A file of ours that a umask left without its bits: given them again.
      struct stat info {};
      if (sys::FstatAt(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
          info.st_uid != ::geteuid() || (info.st_mode & file_mode) == file_mode ||
          sys::FchmodAt(dir_fd, name, file_mode) != 0) {
        errno = EACCES;
        return -1;
      }
      continue;
    }
    if (errno != ENOENT) return -1;
    fd = sys::OpenAt(dir_fd, name, flags | O_CREAT | O_EXCL, file_mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another process made it first
      return -1;
    }
    // The umask may have taken bits; the next opener needs them.
    if (sys::Fchmod(fd, file_mode) != 0) {
      Descriptor made(fd);
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

std::string StateFileName(std::string_view kernel_name) {
  std::string file;
  file.reserve(kernel_name.size());
  for (std::size_t i = 0; i < kernel_name.size(); ++i) {
    const char c = kernel_name[i];
    if (c == '/') {
      file += "%2F";
    } else if (c == '%') {
      file += "%25";
    } else if (c == '.' && i == 0) {
      file += "%2E";
    } else if (c == '\0') {
      file += "%00";
    } else {
      file += c;
    }
  }
  if (file.size() > kMaxFileName) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "%%h%016llx",
                  static_cast<unsigned long long>(Fnv1a(kernel_name)));
    file.resize(kHeadOfLongName);
    file += hash;
  }
  return file;
}

}  // namespace lodera::platform
