#include "platform/posix/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

std::string NamespaceDirectoryPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/lodera";
  return "/dev/shm/lodera-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

Result<int> OpenNamespaceDirectory() {
  const std::string path = NamespaceDirectoryPath();
  if (sys::Mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Result<int>::Failure(static_cast<SystemCode>(errno));
  }
  // O_NOFOLLOW refuses a symbolic link (ELOOP), O_DIRECTORY anything that is
  // not a directory (ENOTDIR).
  const int fd = sys::Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Result<int>::Failure(static_cast<SystemCode>(errno));
  struct stat info {};
  int error = 0;
  if (sys::Fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
  } else if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    error = EPERM;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return Result<int>::Failure(static_cast<SystemCode>(error));
  }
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
