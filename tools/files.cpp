#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>

#include "interrupt.h"

namespace spitool {

ImageFormat ResolveFormat(const std::string& path, std::optional<ImageFormat> chosen) {
  if (chosen) return *chosen;
  return FormatByExtension(path).value_or(ImageFormat::kRaw);
}

bool LoadImage(const std::string& path, ImageFormat format, std::uint32_t raw_address, Image& image,
               std::string& error) {
  std::string content;
  const std::string name = path == "-" ? "standard input" : path;
  if (path == "-") {
    std::ostringstream buffer;
    buffer << std::cin.rdbuf();
    content = buffer.str();
    if (std::cin.bad()) {
      error = name + ": read error";
      return false;
    }
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = name + ": " + std::strerror(errno);
      return false;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      error = name + ": read error";
      return false;
    }
  }
  std::string why;
  if (!ParseImage(content, format, raw_address, image, why)) {
    error = name + " (" + FormatName(format) + "): " + why;
    return false;
  }
  return true;
}

OutputFile::~OutputFile() {
  Discard();
}

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    SetTemporaryFile(nullptr);
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

bool OutputFile::Prepare(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  path_ = path;
  if (path == "-") return true;
  std::error_code ec;
  fs::path target(path);
  // Writing through a symbolic link replaces the file it points to, as
  // writing into it would, not the link.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    const auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  const auto status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    error = path + ": not a regular file";
    return false;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // Created with the mode a new file gets (0666 less the umask), as any
  // program's output would be; a file it replaces passes its mode on.
  std::random_device random;
  std::string name = target.filename().string();
  name.insert(name.begin(), '.');
  name.append(".spitool-");
  const std::string stem = (dir / name).string();
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06x", random() & 0xFFFFFF);
    temporary_ = stem + suffix;
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    temporary_.clear();
    error = path + ": cannot create a file in " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  target_ = target.string();
  SetTemporaryFile(temporary_.c_str());
  struct stat existing;
  if (::stat(target_.c_str(), &existing) == 0) ::fchmod(fd_, existing.st_mode & 07777);
  return true;
}

bool OutputFile::Commit(const std::string& content, std::string& error) {
  if (path_ == "-") {
    if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() ||
        std::fflush(stdout) != 0) {
      error = "standard output: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  }
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = path_ + ": " + std::strerror(errno);
      Discard();
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    fd_ = -1;
    error = path_ + ": " + std::strerror(errno);
    Discard();
    return false;
  }
  fd_ = -1;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    error = path_ + ": " + std::strerror(errno);
    Discard();
    return false;
  }
  SetTemporaryFile(nullptr);
  temporary_.clear();
  return true;
}

}  // namespace spitool
