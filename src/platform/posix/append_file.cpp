#include "platform/append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/syscalls.h"

namespace lodera::platform {

NativeHandle AppendFileTraits::Invalid() {
  return -1;
}

void AppendFileTraits::Close(NativeHandle handle) {
  ::close(static_cast<int>(handle));
}

Result<AppendFile> AppendFile::Open(const char* path) {
  // O_NONBLOCK: a FIFO without a reader would otherwise hold the open.
  int fd = sys::Open(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return Result<AppendFile>::Failure(static_cast<SystemCode>(errno));
  fd = sys::AboveStandardDescriptors(fd);
  if (fd < 0) return Result<AppendFile>::Failure(static_cast<SystemCode>(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  AppendFile file;
  file.handle_.reset(fd);
  return file;
}

bool AppendFile::IsRegular() const {
  struct stat info {};
  return sys::Fstat(static_cast<int>(handle_.get()), &info) == 0 && S_ISREG(info.st_mode);
}

std::int64_t AppendFile::Size() const {
  struct stat info {};
  if (sys::Fstat(static_cast<int>(handle_.get()), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

std::size_t AppendFile::ReadAt(std::int64_t offset, void* out, std::size_t size) const {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(static_cast<int>(handle_.get()), static_cast<char*>(out) + got, size - got,
                static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

namespace {

bool SetLock(int fd, short type, bool wait) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &region) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process.
bool PassesSizeLimit(int fd, std::size_t size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 || static_cast<unsigned long long>(end) + size > limit.rlim_cur;
}

}  // namespace

bool AppendFile::Lock() {
  return SetLock(static_cast<int>(handle_.get()), F_WRLCK, true);
}

void AppendFile::Unlock() {
  SetLock(static_cast<int>(handle_.get()), F_UNLCK, false);
}

AppendOutcome AppendFile::Append(const void* data, std::size_t size, std::size_t& done) {
  done = 0;
  const int fd = static_cast<int>(handle_.get());
  if (PassesSizeLimit(fd, size)) return AppendOutcome::TooBig;
  while (done < size) {
    const ssize_t n = ::write(fd, static_cast<const char*>(data) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? AppendOutcome::Partial : AppendOutcome::Failed;
    done += static_cast<std::size_t>(n);
  }
  return AppendOutcome::Whole;
}

bool AppendFile::CutTo(std::int64_t size) {
  return sys::Ftruncate(static_cast<int>(handle_.get()), static_cast<off_t>(size)) == 0;
}

}  // namespace lodera::platform
