#include "platform/posix/runtime_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

// A file name stays well inside NAME_MAX (255) even with a hash appended.
constexpr std::size_t kMaxFileName = 200;
constexpr std::size_t kHeadOfLongName = 180;

std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The calling thread's latest refusal, for the system text of
// kNamespaceRefused.
thread_local char t_refusal[512];

[[gnu::format(printf, 1, 0)]] Result<int> RefuseV(const char* format, va_list args) {
  std::vsnprintf(t_refusal, sizeof t_refusal, format, args);
  errno = kNamespaceRefused;
  return Result<int>::Failure(static_cast<SystemCode>(kNamespaceRefused));
}

[[gnu::format(printf, 1, 2)]] Result<int> Refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Result<int> refused = RefuseV(format, args);
  va_end(args);
  return refused;
}

// Closes `fd` first, so that errno is the refusal's.
[[gnu::format(printf, 2, 3)]] Result<int> CloseAndRefuse(int fd, const char* format, ...) {
  ::close(fd);
  va_list args;
  va_start(args, format);
  Result<int> refused = RefuseV(format, args);
  va_end(args);
  return refused;
}

// The home directory of the account of `uid`, looked up once per uid: the
// account database may be a network service, and a process's effective uid
// seldom changes. Published whole through an atomic pointer, so that no
// lock is held across the look-up (nor found held by a forked child); an
// entry replaced by a later uid is kept, since another thread may still be
// reading it.
struct AccountHome {
  unsigned uid;
  std::string home;  // empty when the account has none
};
std::atomic<const AccountHome*> g_account_home{nullptr};

std::string HomeOfAccount(unsigned uid) {
  const AccountHome* known = g_account_home.load(std::memory_order_acquire);
  if (known != nullptr && known->uid == uid) return known->home;
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  while ((error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(),
                               &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  std::string home;
  if (error == 0 && found != nullptr && found->pw_dir != nullptr) home = found->pw_dir;
  auto* fresh = new (std::nothrow) AccountHome{uid, home};
  if (fresh != nullptr) g_account_home.store(fresh, std::memory_order_release);
  return home;
}

// The last component of `path` and the directory that holds it. The path
// is one that ChooseNamespaceDirectory made, so it has a slash and its last
// component is "lodera" or ".lodera".
void SplitPath(const std::string& path, std::string& parent, std::string& leaf) {
  const std::size_t slash = path.rfind('/');
  parent = slash == 0 ? "/" : path.substr(0, slash);
  leaf = path.substr(slash + 1);
}

// The directory that holds the namespace: LODERA_RUNTIME_DIR must be the
// user's own and closed to writers other than the user, since whoever may
// write in it may replace the namespace; the home is taken as the account
// database gives it (if the user may not create in it, mkdir says so).
Result<int> OpenParent(const std::string& parent, bool is_override, unsigned uid) {
  // O_PATH: searching it and making the namespace in it is all that is
  // needed, not the right to list it.
  const int fd = sys::Open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Refuse("The directory %s of the namespace cannot be opened: %s", parent.c_str(),
                  std::strerror(errno));
  }
  if (!is_override) return fd;
  struct stat info {};
  if (sys::Fstat(fd, &info) != 0) {
    const int error = errno;
    return CloseAndRefuse(fd, "The directory %s of the namespace cannot be examined: %s",
                          parent.c_str(), std::strerror(error));
  }
  if (info.st_uid != uid) {
    return CloseAndRefuse(fd,
                          "The runtime directory %s (LODERA_RUNTIME_DIR) belongs to uid %u, not "
                          "to this user (uid %u)",
                          parent.c_str(), static_cast<unsigned>(info.st_uid), uid);
  }
  if ((info.st_mode & 022) != 0) {
    return CloseAndRefuse(fd,
                          "The runtime directory %s (LODERA_RUNTIME_DIR) is writable by group or "
                          "others (mode %04o)",
                          parent.c_str(), static_cast<unsigned>(info.st_mode & 07777));
  }
  return fd;
}

// O_NOFOLLOW refuses a symbolic link, O_DIRECTORY anything that is not a
// directory.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The namespace directory `path` opened through the directory that holds
// it, after that one's checks: made when missing (another process may make
// it first), given its mode back when a umask of 0777 left it unopenable.
Result<int> MakeNamespaceDirectory(const std::string& path, bool is_override, unsigned uid) {
  std::string parent_path;
  std::string leaf;
  SplitPath(path, parent_path, leaf);
  Result<int> parent = OpenParent(parent_path, is_override, uid);
  if (!parent) return parent;
  const int parent_fd = parent.value();
  int fd = sys::OpenAt(parent_fd, leaf.c_str(), kDirectoryFlags);
  if (fd < 0 && errno == ENOENT) {
    if (sys::MkdirAt(parent_fd, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      return CloseAndRefuse(parent_fd, "The namespace directory %s cannot be created: %s",
                            path.c_str(), std::strerror(error));
    }
    fd = sys::OpenAt(parent_fd, leaf.c_str(), kDirectoryFlags);
  }
  if (fd < 0 && errno == EACCES) {
    // Ours and closed to writers, it is given its mode by name (its holder
    // is ours, or the home).
    struct stat info {};
    if (sys::FstatAt(parent_fd, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode) && info.st_uid == uid && (info.st_mode & 022) == 0 &&
        sys::FchmodAt(parent_fd, leaf.c_str(), 0700) == 0) {
      fd = sys::OpenAt(parent_fd, leaf.c_str(), kDirectoryFlags);
    } else {
      errno = EACCES;
    }
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      // Either error may come for a link; lstat tells which it is.
      struct stat link {};
      const bool is_link = sys::FstatAt(parent_fd, leaf.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(link.st_mode);
      return CloseAndRefuse(parent_fd,
                            is_link ? "The namespace directory %s is a symbolic link"
                                    : "The namespace directory %s is not a directory",
                            path.c_str());
    }
    return CloseAndRefuse(parent_fd, "The namespace directory %s cannot be opened: %s",
                          path.c_str(), std::strerror(error));
  }
  ::close(parent_fd);
  return fd;
}

// Checks the opened namespace directory `fd` and makes it 0700 when that is
// all it lacks; closes it when it is refused.
Result<int> CheckNamespaceDirectory(int fd, const std::string& path, unsigned uid) {
  struct stat info {};
  if (sys::Fstat(fd, &info) != 0) {
    const int error = errno;
    return CloseAndRefuse(fd, "The namespace directory %s cannot be examined: %s", path.c_str(),
                          std::strerror(error));
  }
  if (!S_ISDIR(info.st_mode)) {
    return CloseAndRefuse(fd, "The namespace directory %s is not a directory", path.c_str());
  }
  if (info.st_uid != uid) {
    return CloseAndRefuse(fd,
                          "The namespace directory %s belongs to uid %u, not to this user (uid %u)",
                          path.c_str(), static_cast<unsigned>(info.st_uid), uid);
  }
  const unsigned mode = static_cast<unsigned>(info.st_mode & 07777);
  if ((mode & 022) != 0) {
    // Others may have put files of theirs in it: not ours to trust or repair.
    return CloseAndRefuse(
        fd, "The namespace directory %s is writable by group or others (mode %04o, not 0700)",
        path.c_str(), mode);
  }
  if (mode != 0700 && sys::Fchmod(fd, 0700) != 0) {
    // Made under a umask that took the owner's bits, or opened to readers:
    // nobody else could write in it, so it is still ours alone.
    const int error = errno;
    return CloseAndRefuse(fd, "The namespace directory %s (mode %04o) cannot be made 0700: %s",
                          path.c_str(), mode, std::strerror(error));
  }
  // The checks were made on this descriptor, and every file is opened
  // relative to it, so the directory cannot be swapped between check and use.
  return fd;
}

}  // namespace

const char* NamespaceRefusalText() {
  return t_refusal;
}

std::string ChooseNamespaceDirectory(const char* override_dir, const char* account_home) {
  if (override_dir != nullptr && override_dir[0] != '\0') {
    return std::string(override_dir) + "/lodera";
  }
  if (account_home != nullptr && account_home[0] != '\0') {
    std::string home = account_home;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? std::string() : home) + "/.lodera";
  }
  return {};
}

namespace {

// The namespace's path for `uid` from one reading of the override, so that
// whether the override's checks apply and the path chosen always agree.
std::string PathOfNamespace(const char* override_dir, unsigned uid) {
  if (override_dir != nullptr && override_dir[0] != '\0') {
    return ChooseNamespaceDirectory(override_dir, nullptr);
  }
  // The account database is asked only when there is no override.
  return ChooseNamespaceDirectory(nullptr, HomeOfAccount(uid).c_str());
}

}  // namespace

std::string NamespaceDirectoryPath() {
  return PathOfNamespace(std::getenv("LODERA_RUNTIME_DIR"), static_cast<unsigned>(::geteuid()));
}

Result<int> OpenNamespaceDirectory() {
  const unsigned uid = static_cast<unsigned>(::geteuid());
  const char* override_dir = std::getenv("LODERA_RUNTIME_DIR");
  const bool is_override = override_dir != nullptr && override_dir[0] != '\0';
  const std::string path = PathOfNamespace(override_dir, uid);
  if (path.empty()) {
    return Refuse(
        "No directory for the namespace: LODERA_RUNTIME_DIR is not set and the account of uid "
        "%u has no home directory",
        uid);
  }
  // The usual case, a namespace that is there, costs one open; anything
  // else goes the long way, which makes it, repairs it or says why not.
  int fd = sys::Open(path.c_str(), kDirectoryFlags);
  if (fd < 0) {
    Result<int> made = MakeNamespaceDirectory(path, is_override, uid);
    if (!made) return made;
    fd = made.value();
  }
  return CheckNamespaceDirectory(fd, path, uid);
}

int OpenNamespaceFile(int dir_fd, const char* name, int access) {
  const int flags = access | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = sys::OpenAt(dir_fd, name, flags);
    if (fd >= 0) return fd;
    if (errno == EACCES) {
      // A file of ours that a umask left without the owner's bits (this
      // open asks no more than the owner's own rights): given them again.
      struct stat info {};
      if (sys::FstatAt(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
          info.st_uid != ::geteuid() || (info.st_mode & 0600) == 0600 ||
          sys::FchmodAt(dir_fd, name, 0600) != 0) {
        errno = EACCES;
        return -1;
      }
      continue;
    }
    if (errno != ENOENT) return -1;
    fd = sys::OpenAt(dir_fd, name, flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // another process made it first
      return -1;
    }
    // The umask may have taken bits from 0600; the next opener needs them.
    if (sys::Fchmod(fd, 0600) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

std::string NamespaceFileName(std::string_view kernel_name) {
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
