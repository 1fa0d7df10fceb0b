#include "platform/posix/runtime_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

[[gnu::format(printf, 1, 2)]] Result<int> Refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(t_refusal, sizeof t_refusal, format, args);
  va_end(args);
  errno = kNamespaceRefused;
  return Result<int>::Failure(static_cast<SystemCode>(kNamespaceRefused));
}

// $HOME, else the home of the account; empty when neither is known.
std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

const char* NamespaceRefusalText() {
  return t_refusal;
}

std::string ChooseNamespaceDirectory(const char* runtime, const std::string& run_user,
                                     const char* home, unsigned uid) {
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/lodera";
  // The system's runtime directory of the user, when it really is theirs: a
  // directory of another owner, or one that others may write in, could hold
  // a name planted for us.
  const std::string user_dir = run_user + "/" + std::to_string(uid);
  struct stat info {};
  if (::lstat(user_dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == uid &&
      (info.st_mode & 022) == 0) {
    return user_dir + "/lodera";
  }
  if (home != nullptr && home[0] != '\0') return std::string(home) + "/.lodera";
  return {};
}

std::string NamespaceDirectoryPath() {
  const std::string home = HomeDirectory();
  return ChooseNamespaceDirectory(std::getenv("XDG_RUNTIME_DIR"), "/run/user", home.c_str(),
                                  static_cast<unsigned>(::geteuid()));
}

Result<int> OpenNamespaceDirectory() {
  const std::string path = NamespaceDirectoryPath();
  const unsigned uid = static_cast<unsigned>(::geteuid());
  if (path.empty()) {
    return Refuse(
        "No directory of this user's own for the namespace: XDG_RUNTIME_DIR is not set, "
        "/run/user/%u is not the user's and the user has no home directory",
        uid);
  }
  if (sys::Mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Refuse("The namespace directory %s cannot be created: %s", path.c_str(),
                  std::strerror(errno));
  }
  // O_NOFOLLOW refuses a symbolic link, O_DIRECTORY anything that is not a
  // directory.
  const int fd = sys::Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      // Either error may come for a link; lstat tells which it is.
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        return Refuse("The namespace directory %s is a symbolic link", path.c_str());
      }
      return Refuse("The namespace directory %s is not a directory", path.c_str());
    }
    return Refuse("The namespace directory %s cannot be opened: %s", path.c_str(),
                  std::strerror(errno));
  }
  struct stat info {};
  const int stat_failed = sys::Fstat(fd, &info);
  const int stat_error = errno;
  // Every refusal from here on closes the directory first (errno is set
  // after it).
  if (stat_failed != 0) {
    ::close(fd);
    return Refuse("The namespace directory %s cannot be examined: %s", path.c_str(),
                  std::strerror(stat_error));
  }
  if (!S_ISDIR(info.st_mode)) {
    ::close(fd);
    return Refuse("The namespace directory %s is not a directory", path.c_str());
  }
  if (info.st_uid != uid) {
    ::close(fd);
    return Refuse("The namespace directory %s belongs to uid %u, not to this user (uid %u)",
                  path.c_str(), static_cast<unsigned>(info.st_uid), uid);
  }
  if ((info.st_mode & 077) != 0) {
    ::close(fd);
    return Refuse("The namespace directory %s is open to group or others (mode %04o, not 0700)",
                  path.c_str(), static_cast<unsigned>(info.st_mode & 07777));
  }
  // The checks were made on this descriptor, so the directory cannot be
  // swapped between check and use.
  return fd;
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
