// The Windows form of files.h. Paths come in the ANSI code page, as the
// command line gives them; the file calls take them wide. The temporary file
// is opened so that the console handler may delete it while it is being
// written (interrupt_win32.cpp), and it replaces the target with ReplaceFileW,
// which keeps the target's attributes and security as a replaced file's mode
// is kept on POSIX, or with MoveFileExW when there is no target yet.
// Standard input and output are switched to binary for images: in text mode
// the C runtime would turn line ends into CR LF and stop reading at a Ctrl-Z.
#include <windows.h>
// The user interface's LoadImage macro would rename ours.
#undef LoadImage
// windows.h first: the C runtime's file descriptors for a handle.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>

#include "files.h"
#include "interrupt.h"

namespace spitool {
namespace {

std::wstring Wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
  wide.resize(static_cast<std::size_t>(size - 1));
  return wide;
}

// The system's text for `code`, on one line.
std::string SystemText(DWORD code) {
  char buffer[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// The directory part of `path` ("." when it has none) and its last name.
void SplitPath(const std::string& path, std::string& dir, std::string& name) {
  const auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) {
    const bool drive = path.size() >= 2 && path[1] == ':';
    dir = drive ? path.substr(0, 2) : ".";
    name = drive ? path.substr(2) : path;
    return;
  }
  dir = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  if (slash == 2 && path[1] == ':') dir = path.substr(0, 3);  // "C:\name"
  name = path.substr(slash + 1);
}

}  // namespace

ImageFormat ResolveFormat(const std::string& path, std::optional<ImageFormat> chosen) {
  if (chosen) return *chosen;
  return FormatByExtension(path).value_or(ImageFormat::kRaw);
}

bool LoadImage(const std::string& path, ImageFormat format, std::uint32_t raw_address, Image& image,
               std::string& error) {
  std::string content;
  const std::string name = path == "-" ? "standard input" : path;
  if (path == "-") {
    _setmode(_fileno(stdin), _O_BINARY);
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
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    SetTemporaryFile(nullptr);
    DeleteFileW(Wide(temporary_).c_str());
    temporary_.clear();
  }
}

bool OutputFile::Prepare(const std::string& path, std::string& error) {
  path_ = path;
  if (path == "-") return true;
  const std::wstring wide_target = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide_target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = path + ": not a regular file";
    return false;
  }
  std::string dir, name;
  SplitPath(path, dir, name);
  std::random_device random;
  // Beside the target, so that the replacement stays on one volume.
  std::string stem = dir;
  if (stem.back() != '\\' && stem.back() != '/' && stem.back() != ':') stem += '\\';
  stem += "." + name + ".spitool-";
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD failure = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06x", random() & 0xFFFFFF);
    temporary_ = stem + suffix;
    file = CreateFileW(Wide(temporary_).c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      failure = GetLastError();
      if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (file != INVALID_HANDLE_VALUE) {
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
      failure = ERROR_TOO_MANY_OPEN_FILES;
      CloseHandle(file);
      DeleteFileW(Wide(temporary_).c_str());
    }
  }
  if (fd_ < 0) {
    temporary_.clear();
    error = path + ": cannot create a file in " + dir + ": " + SystemText(failure);
    return false;
  }
  target_ = path;
  SetTemporaryFile(temporary_.c_str());
  return true;
}

bool OutputFile::Commit(const std::string& content, std::string& error) {
  if (path_ == "-") {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() ||
        std::fflush(stdout) != 0) {
      error = "standard output: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  }
  const HANDLE file = HandleOf(fd_);
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD n = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    if (!WriteFile(file, data, n, &written, nullptr) || written == 0) {
      error = path_ + ": " + SystemText(GetLastError());
      Discard();
      return false;
    }
    data += written;
    left -= written;
  }
  if (!FlushFileBuffers(file)) {
    error = path_ + ": " + SystemText(GetLastError());
    Discard();
    return false;
  }
  _close(fd_);
  fd_ = -1;
  const std::wstring from = Wide(temporary_);
  const std::wstring to = Wide(target_);
  // Hidden, system and the like stay as the replaced file had them, also
  // where ReplaceFileW does not carry them over.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD previous = GetFileAttributesW(to.c_str());
  // ReplaceFileW needs the target to exist and a volume that supports it;
  // otherwise the file is moved into place, which replaces a target as well.
  bool replaced = ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                               nullptr, nullptr) != FALSE;
  DWORD failure = ERROR_SUCCESS;
  if (!replaced) {
    replaced = MoveFileExW(from.c_str(), to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
    if (!replaced) failure = GetLastError();
  }
  if (!replaced) {
    error = path_ + ": " + SystemText(failure);
    Discard();
    return false;
  }
  SetTemporaryFile(nullptr);
  temporary_.clear();
  if (previous != INVALID_FILE_ATTRIBUTES) {
    const DWORD now = GetFileAttributesW(to.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & kKept) != (previous & kKept))
      SetFileAttributesW(to.c_str(), (now & ~kKept) | (previous & kKept));
  }
  return true;
}

}  // namespace spitool
