#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "files_platform.h"
#include "interrupt.h"

namespace spitool {
namespace {

std::string SystemText(int number) {
  return std::strerror(number);
}

// Replaces `current` with what its symbolic link points at, relative to the
// link's own directory; false when `current` is not a link.
bool FollowLink(std::string& current) {
  char link[4096];
  const ssize_t n = ::readlink(current.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  if (link[0] == '/') {
    current = link;
  } else {
    const auto slash = current.rfind('/');
    current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + link;
  }
  return true;
}

// The descriptor that `path` names through /dev/stdout, /dev/fd/N or
// /proc/self/fd/N, following symbolic links up to one of those; -1 when it
// names none. Opening such a path would give a new, separate opening of the
// file behind the descriptor: at offset 0 and without the append mode the
// shell gave it, so that `>> log` would be overwritten.
int NamedDescriptor(const std::string& path) {
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    if (current == "/dev/stdin") return 0;
    if (current == "/dev/stdout") return 1;
    if (current == "/dev/stderr") return 2;
    for (const std::string& prefix :
         {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
      if (current.rfind(prefix, 0) != 0 || current.size() == prefix.size()) continue;
      const std::string digits = current.substr(prefix.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) break;
      return std::atoi(digits.c_str());
    }
    if (!FollowLink(current)) return -1;
  }
  return -1;
}

// The file that writing to `path` reaches: the end of its chain of
// symbolic links, which may not exist yet (a dangling link's target is
// created, not the link replaced).
std::string FinalTarget(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    if (!FollowLink(current)) return current;
  }
  return current;
}

// Removes the temporary files ".NAME.spitool-XXXXXX" in `dir` whose writer
// is gone: every writer holds a lock on its own until it renames or removes
// it, and a lock dies with its process, so a file that can be locked was
// left by a run that was killed (SIGKILL gives no chance to clean up).
void RemoveAbandonedTemporaries(const std::string& dir, const std::string& stem) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() != stem.size() + 6 || name.rfind(stem, 0) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", stem.size()) != std::string::npos) continue;
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
  ::closedir(listing);
}

}  // namespace

int TerminalColumns(std::FILE* stream) {
  winsize size{};
  if (::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

std::optional<std::string> SafeEnvironment(const char* name) {
#if defined(__GLIBC__)
  const char* value = secure_getenv(name);
#else
  const char* value = std::getenv(name);
#endif
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool TerminalRedraws(std::FILE*) {
  return true;
}

std::string LocalToUtf8(std::string_view text) {
  return std::string(text);
}

bool BrokenPipe(int error_number) {
  return error_number == EPIPE;
}

bool OpenStandardDescriptors() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one being filled: the lower ones
    // are open by now.
    const int opened = ::open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
    if (fd == 1) stdout_closed = true;
  }
  return stdout_closed;
}

bool ReadInput(const std::string& path, std::size_t most, std::string& content,
               std::string& error) {
  content.clear();
  int fd = 0;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = SystemText(errno);
      return false;
    }
  }
  struct stat info;
  bool ok = true;
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    error = "is a directory, not a file";
    ok = false;
  }
  std::vector<char> buffer(64 * 1024);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR && !Interrupted()) continue;
    if (n < 0) {
      error = Interrupted() ? "interrupted" : SystemText(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      content.append(buffer.data(), static_cast<std::size_t>(n));
      if (content.size() > most) {
        error = "more than " + std::to_string(most) + " bytes";
        ok = false;
      }
    }
  }
  if (fd != 0) ::close(fd);
  if (!ok) content.clear();
  return ok;
}

bool OutputFile::Prepare(const std::string& path, std::string& error) {
  path_ = path;
  if (path.empty()) {
    error = "an empty output path";
    return false;
  }
  const int named = path == "-" ? 1 : NamedDescriptor(path);
  if (named >= 0) {
    if (::fcntl(named, F_GETFL) == -1) {
      error = path + ": descriptor " + std::to_string(named) + " is not open";
      return false;
    }
    kind_ = Kind::kDescriptor;
    fd_ = named;
    return true;
  }
  target_ = FinalTarget(path);
  struct stat existing;
  const bool exists = ::stat(target_.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    error = path + ": not a regular file (a directory)";
    return false;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device, a FIFO or a socket is written as it is; there is nothing
    // to replace.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error = path + ": " + SystemText(errno);
      return false;
    }
    kind_ = Kind::kDevice;
    return true;
  }

  const auto slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target_.substr(0, slash);
  const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  const std::string stem = "." + name + ".spitool-";
  RemoveAbandonedTemporaries(dir, stem);
  // Created with the mode a new file gets (0666 less the umask), as any
  // program's output would be; a file it replaces passes its mode on.
  std::random_device random;
  int create_error = 0;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06x", random() & 0xFFFFFF);
    temporary_ = dir + "/" + stem + suffix;
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      create_error = errno;
      if (errno != EEXIST) break;
      continue;
    }
    // Locked while it is ours (see RemoveAbandonedTemporaries); a cleaner
    // that got in between has removed it, and another name is tried.
    struct stat own;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd_, &own) != 0 || own.st_nlink == 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    temporary_.clear();
    if (exists && ::access(target_.c_str(), W_OK) == 0) {
      // No file can be made beside it (a read-only directory), but the file
      // itself may be written: it is, in place, once the data is complete.
      fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ >= 0) {
        kind_ = Kind::kKeptCopy;
        return true;
      }
    }
    error = path + ": cannot create a file in " + dir + ": " + SystemText(create_error);
    return false;
  }
  kind_ = Kind::kTemporary;
  SetTemporaryFile(temporary_.c_str());
  if (exists) ::fchmod(fd_, existing.st_mode & 07777);
  return true;
}

namespace platform {

long WriteSome(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool CloseFile(int fd) {
  return ::close(fd) == 0;
}

bool TruncateFile(int fd) {
  return ::ftruncate(fd, 0) == 0;
}

void RemoveFile(const std::string& path) {
  ::unlink(path.c_str());
}

void BeforeStandardOutput() {
  std::fflush(stdout);
}

bool ReplaceWithTemporary(int fd, const std::string& temporary, const std::string& target,
                          std::string& error) {
  const bool synced = ::fsync(fd) == 0;
  int number = errno;
  const bool closed = ::close(fd) == 0;
  if (synced && !closed) number = errno;
  if (!synced || !closed) {
    error = SystemText(number);
    return false;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    error = SystemText(errno);
    return false;
  }
  return true;
}

}  // namespace platform

}  // namespace spitool
