// The output file's states, the same on every system: written as it goes
// (a descriptor, a device), into a temporary file that replaces the target
// at Commit, or kept in memory and written in place at Commit. What the
// system does for each step is in files_platform.h.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "files_platform.h"
#include "interrupt.h"

namespace spitool {

OutputFile::~OutputFile() {
  Discard();
}

void OutputFile::Discard() {
  if (fd_ >= 0 && kind_ != Kind::kDescriptor) platform::CloseFile(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    SetTemporaryFile(nullptr);
    platform::RemoveFile(temporary_);
    temporary_.clear();
  }
  kept_.clear();
}

bool OutputFile::WriteAll(int fd, std::string_view data, std::string& error) {
  while (!data.empty()) {
    const long n = platform::WriteSome(fd, data.data(), data.size());
    if (n <= 0) {
      const int number = n < 0 ? errno : EIO;
      broken_pipe_ = n < 0 && BrokenPipe(number);
      error =
          (path_ == "-" ? std::string("standard output") : path_) + ": " + std::strerror(number);
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool OutputFile::Write(std::string_view data, std::string& error) {
  switch (kind_) {
    case Kind::kNone:
      error = path_ + ": not prepared";
      return false;
    case Kind::kKeptCopy:
      kept_.append(data);
      return true;
    case Kind::kDescriptor:
      if (fd_ == 1) platform::BeforeStandardOutput();
      return WriteAll(fd_, data, error);
    case Kind::kDevice:
      return WriteAll(fd_, data, error);
    case Kind::kTemporary:
      if (WriteAll(fd_, data, error)) return true;
      Discard();
      return false;
  }
  return false;
}

bool OutputFile::Commit(std::string& error) {
  switch (kind_) {
    case Kind::kNone:
      error = path_ + ": not prepared";
      return false;
    case Kind::kDescriptor:
    case Kind::kDevice:
      return true;
    case Kind::kKeptCopy: {
      const bool written = platform::TruncateFile(fd_) ? WriteAll(fd_, kept_, error) : false;
      if (!written && error.empty()) error = path_ + ": " + std::strerror(errno);
      const bool closed = platform::CloseFile(fd_);
      fd_ = -1;
      kept_.clear();
      if (written && !closed) error = path_ + ": " + std::strerror(errno);
      return written && closed;
    }
    case Kind::kTemporary:
      break;
  }
  std::string why;
  const bool replaced = platform::ReplaceWithTemporary(fd_, temporary_, target_, why);
  fd_ = -1;
  if (!replaced) {
    error = path_ + ": " + why;
    Discard();
    return false;
  }
  SetTemporaryFile(nullptr);
  temporary_.clear();
  return true;
}

}  // namespace spitool
