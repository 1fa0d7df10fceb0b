#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "os.h"

namespace ostrane {

unsigned long CurrentThreadId() {
  return static_cast<unsigned long>(::syscall(SYS_gettid));
}

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(::getpid());
}

void ProgramName(char* out, std::size_t size) {
  if (size == 0) return;
  std::snprintf(out, size, "%s", program_invocation_short_name);
}

FileHandle OpenAppend(const char* path) {
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return fd >= 0 ? fd : kNoFile;
}

namespace {

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FileHandle OpenAppendStartingWith(const char* path, const char* first, std::size_t size,
                                  bool& created) {
  created = false;
  // The file is written complete under a private name and linked to its
  // real name, which fails when another process was first.
  char temporary[4096];
  int length =
      std::snprintf(temporary, sizeof temporary, "%s.%ld.tmp", path, static_cast<long>(::getpid()));
  if (length > 0 && static_cast<std::size_t>(length) < sizeof temporary) {
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      bool written = WriteAll(fd, first, size);
      ::close(fd);
      if (written && ::link(temporary, path) == 0) created = true;
      ::unlink(temporary);
    }
  }
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return kNoFile;
  struct stat info {};
  if (!created && ::fstat(fd, &info) == 0 && info.st_size == 0) {
    // Left empty by someone else, or on a file system without links.
    created = WriteAll(fd, first, size);
  }
  return fd;
}

FileHandle StandardError() {
  return STDERR_FILENO;
}

bool Append(FileHandle file, const char* data, std::size_t size) {
  return file != kNoFile && WriteAll(static_cast<int>(file), data, size);
}

void Close(FileHandle file) {
  if (file != kNoFile && file != STDERR_FILENO) ::close(static_cast<int>(file));
}

}  // namespace ostrane
