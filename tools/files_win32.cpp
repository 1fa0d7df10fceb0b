// The Windows form of files.h. Paths come in the ANSI code page, as the
// command line gives them; the file calls take them wide. The temporary file
// is opened so that the console handler may delete it while it is being
// written (interrupt_win32.cpp), and it replaces the target with ReplaceFileW,
// which keeps the target's security as a replaced file's mode is kept on
// POSIX, or with MoveFileExW when there is no target yet. A device or a pipe
// (NUL, COM1, \\.\pipe\NAME) is written in place. Standard input and output
// are switched to binary for images: in text mode the C runtime would turn
// line ends into CR LF and stop reading at a Ctrl-Z; standard output is
// binary throughout.
#include <windows.h>
// windows.h first: the C runtime's file descriptors for a handle.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "files.h"
#include "files_platform.h"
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

// Whether standard error's console took the virtual-terminal mode.
bool g_console_redraws = false;

HANDLE HandleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Whether `path` names the console: CON, in any letter case, also with an
// extension or a colon, as Windows takes it.
bool ConsoleName(const std::string& path) {
  std::string name = path.substr(0, path.find_first_of(".:"));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() != 3) return false;
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name == "CON";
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

// Removes the temporary files ".NAME.spitool-XXXXXX" in `dir` that a killed
// run left: a file that can be opened with no sharing at all has no writer
// any more, and is opened to be deleted when closed.
void RemoveAbandonedTemporaries(const std::string& dir, const std::string& stem) {
  WIN32_FIND_DATAW found;
  const HANDLE listing = FindFirstFileW(Wide(dir + "\\" + stem + "*").c_str(), &found);
  if (listing == INVALID_HANDLE_VALUE) return;
  const std::wstring wide_stem = Wide(stem);
  do {
    const std::wstring name = found.cFileName;
    if (name.size() != wide_stem.size() + 6 ||
        name.find_first_not_of(L"0123456789abcdef", wide_stem.size()) != std::wstring::npos ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      continue;
    const HANDLE file = CreateFileW((Wide(dir) + L"\\" + name).c_str(), DELETE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  } while (FindNextFileW(listing, &found));
  FindClose(listing);
}

}  // namespace

int TerminalColumns(std::FILE* stream) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(HandleOf(_fileno(stream)), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

std::optional<std::string> SafeEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool TerminalRedraws(std::FILE*) {
  return g_console_redraws;
}

std::string LocalToUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int wide_size =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide_size <= 0) return std::string(text);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      wide_size);
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string(text);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

// The C runtime turns a write into a pipe whose reader has closed it
// (ERROR_NO_DATA) into EINVAL; the system's error still says what happened.
bool BrokenPipe(int error_number) {
  const DWORD system = GetLastError();
  return error_number == EPIPE || system == ERROR_NO_DATA || system == ERROR_BROKEN_PIPE;
}

bool OpenStandardDescriptors() {
  // Standard output carries data: words, hex dumps, JSON, images. It is
  // written as it is, lines ending in LF, the same bytes as on POSIX,
  // whichever way a command writes it.
  _setmode(1, _O_BINARY);
  // The progress bar redraws its line with a terminal's control sequences,
  // which a Windows console follows once asked to.
  // A console that refuses is drawn on with plain lines (TerminalRedraws).
  const HANDLE error_console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  g_console_redraws = error_console != nullptr && error_console != INVALID_HANDLE_VALUE &&
                      GetConsoleMode(error_console, &mode) &&
                      SetConsoleMode(error_console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
                      GetConsoleMode(error_console, &mode) &&
                      (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    const intptr_t handle = _get_osfhandle(fd);
    if (handle != -1 && handle != -2) continue;
    // The C runtime gives the lowest free descriptor: the lower ones are
    // open by now.
    const int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened >= 0 && opened != fd) _close(opened);
    if (fd == 1) stdout_closed = true;
  }
  return stdout_closed;
}

bool ReadInput(const std::string& path, std::size_t most, std::string& content,
               std::string& error) {
  content.clear();
  int fd = 0;
  if (path == "-") {
    _setmode(0, _O_BINARY);
  } else {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = "is a directory, not a file";
      return false;
    }
    fd = _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
      error = std::strerror(errno);
      return false;
    }
  }
  bool ok = true;
  std::vector<char> buffer(64 * 1024);
  while (ok) {
    const int n = _read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n < 0) {
      // A pipe whose writer has gone is the end of the input.
      if (errno == EPIPE) break;
      error = Interrupted() ? "interrupted" : std::strerror(errno);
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
  if (fd != 0) _close(fd);
  if (!ok) content.clear();
  return ok;
}

bool OutputFile::Prepare(const std::string& path, std::string& error) {
  path_ = path;
  if (path.empty()) {
    error = "an empty output path";
    return false;
  }
  if (path == "-") {
    kind_ = Kind::kDescriptor;
    fd_ = 1;
    return true;
  }
  if (ConsoleName(path)) {
    // CON is the console, which Windows opens under its own name.
    const HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
      error = path + ": there is no console to write to: " + SystemText(GetLastError());
      return false;
    }
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY | _O_BINARY);
    if (fd_ < 0) {
      CloseHandle(console);
      error = path + ": " + std::strerror(errno);
      return false;
    }
    kind_ = Kind::kDevice;
    return true;
  }
  target_ = path;
  const std::wstring wide_target = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide_target.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = path + ": not a regular file (a directory)";
    return false;
  }
  // A device or a pipe is written as it is; there is nothing to replace.
  const HANDLE existing =
      CreateFileW(wide_target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    if (GetFileType(existing) != FILE_TYPE_DISK) {
      fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(existing), _O_WRONLY | _O_BINARY);
      if (fd_ < 0) {
        CloseHandle(existing);
        error = path + ": " + std::strerror(errno);
        return false;
      }
      kind_ = Kind::kDevice;
      return true;
    }
    CloseHandle(existing);
  }

  std::string dir, name;
  SplitPath(path, dir, name);
  const std::string stem_name = "." + name + ".spitool-";
  RemoveAbandonedTemporaries(dir, stem_name);
  // Beside the target, so that the replacement stays on one volume.
  std::string stem = dir;
  if (stem.back() != '\\' && stem.back() != '/' && stem.back() != ':') stem += '\\';
  stem += stem_name;
  std::random_device random;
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
    if (exists) {
      // No file can be made beside it (a directory closed to new files),
      // but the file itself may be written: it is, in place, once the data
      // is complete.
      fd_ = _wopen(wide_target.c_str(), _O_WRONLY | _O_BINARY);
      if (fd_ >= 0) {
        kind_ = Kind::kKeptCopy;
        return true;
      }
    }
    error = path + ": cannot create a file in " + dir + ": " + SystemText(failure);
    return false;
  }
  kind_ = Kind::kTemporary;
  SetTemporaryFile(temporary_.c_str());
  return true;
}

namespace platform {

long WriteSome(int fd, const char* data, std::size_t size) {
  const unsigned most = size > INT_MAX / 2 ? INT_MAX / 2 : static_cast<unsigned>(size);
  return _write(fd, data, most);
}

bool CloseFile(int fd) {
  return _close(fd) == 0;
}

bool TruncateFile(int fd) {
  return _chsize(fd, 0) == 0;
}

void RemoveFile(const std::string& path) {
  DeleteFileW(Wide(path).c_str());
}

// What the stdio buffer holds goes first, in the text mode it was written
// in; the words follow as they are.
void BeforeStandardOutput() {
  std::fflush(stdout);
  _setmode(1, _O_BINARY);
}

bool ReplaceWithTemporary(int fd, const std::string& temporary, const std::string& target,
                          std::string& error) {
  if (!FlushFileBuffers(HandleOf(fd))) {
    error = SystemText(GetLastError());
    _close(fd);
    return false;
  }
  _close(fd);
  const std::wstring from = Wide(temporary);
  const std::wstring to = Wide(target);
  // Hidden, system and the like stay as the replaced file had them, also
  // where ReplaceFileW does not carry them over.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD previous = GetFileAttributesW(to.c_str());
  // ReplaceFileW needs the target to exist and a volume that supports it;
  // otherwise the file is moved into place, which replaces a target as well.
  bool replaced = ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                               nullptr, nullptr) != FALSE;
  if (!replaced) {
    replaced = MoveFileExW(from.c_str(), to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
    if (!replaced) {
      error = SystemText(GetLastError());
      return false;
    }
  }
  if (previous != INVALID_FILE_ATTRIBUTES) {
    const DWORD now = GetFileAttributesW(to.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & kKept) != (previous & kKept))
      SetFileAttributesW(to.c_str(), (now & ~kKept) | (previous & kKept));
  }
  return true;
}

}  // namespace platform

}  // namespace spitool
