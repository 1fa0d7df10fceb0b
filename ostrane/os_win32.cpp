/*
 * Carries out the os.h operations with Win32 calls and keeps no state of its own between calls. A
 * FileHandle is a HANDLE cast to an integer, and kNoFile marks a failed open. Opening also sorts
 * the handle into regular or stream, and the caller passes that kind back to Append, which picks
 * the way to write by it. Processes that share a regular file stay in step only if the caller
 * brackets the look at its end, the cut and the append with LockFile and UnlockFile. Failures come
 * back as return values, with a readable reason only from the two functions that open.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"

namespace ostrane {

unsigned long CurrentThreadId() {
  return static_cast<unsigned long>(::GetCurrentThreadId());
}

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(::GetCurrentProcessId());
}

void ProgramName(char* out, std::size_t size) {
  if (size == 0) return;
  char path[MAX_PATH] = {};
  DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut, so its last part can't be relied on; the name is
  // then left empty.
  if (length == 0 || length >= MAX_PATH) path[0] = '\0';
  const char* name = path;
  // `name` moves past each separator, so it ends after the last one: "C:\tools\host.exe" gives
  // "host.exe", extension included.
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  std::snprintf(out, size, "%s", name);
}

unsigned long TrackProcessId() {
  // Without pid namespaces the plain pid already tells the processes of one system apart.
  return CurrentProcessId();
}

void AtFork(void (*)(), void (*)(), void (*)()) {}

namespace {

FileHandle ToHandle(HANDLE file) {
  return file == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<FileHandle>(file);
}

HANDLE FromHandle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

// "why: <the system's text for the thread's last error>", as the POSIX
// module words it; "why: system error N (0xN)" for a code the system has no
// text for.
OpenedFile Failed(const char* why) {
  // Read before any other call, since FormatMessageA may overwrite the thread's last error.
  const DWORD code = ::GetLastError();
  char text[128] = {};
  DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  // One line: without the line break (and the full stop) that ends it.
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    // "Access is denied.\r\n" loses its last three characters here; a text trimmed down to nothing
    // falls through to the numeric form below.
    text[--length] = '\0';
  }
  OpenedFile opened;
  if (length == 0) {
    std::snprintf(opened.why, sizeof opened.why, "%s: system error %lu (0x%lX)", why,
                  static_cast<unsigned long>(code), static_cast<unsigned long>(code));
  } else {
    std::snprintf(opened.why, sizeof opened.why, "%s: %s", why, text);
  }
  return opened;
}

// A byte far beyond any trace file stands for the whole file in LockFileEx.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

const char* Environment(const char* name) {
  return std::getenv(name);
}

OpenedFile OpenAppend(const char* path) {
  // Read access too, to look at how the file ends; appends go to the end
  // under the file's lock. Handles are not inheritable.
  HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // A file that grants only appending still opens this way. ReadAt then gets nothing from it, so
    // a timeline that already has content is refused as kForeign, while text lines can still be
    // appended.
    file = ::CreateFileA(path, FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return Failed("cannot open it");
  OpenedFile opened;
  opened.file = ToHandle(file);
  // Pipes, consoles and other devices count as streams: they have no end to look at or cut back.
  opened.kind = ::GetFileType(file) == FILE_TYPE_DISK ? FileKind::kRegular : FileKind::kStream;
  return opened;
}

OpenedFile StandardError() {
  OpenedFile opened;
  HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return Failed("no standard error");
  opened.file = ToHandle(error);
  opened.kind = ::GetFileType(error) == FILE_TYPE_DISK ? FileKind::kRegular : FileKind::kStream;
  return opened;
}

bool LockFile(FileHandle file) {
  OVERLAPPED at{};
  // Windows enforces byte-range locks against reads and writes through other handles, so the
  // locked byte lies outside the data. Without LOCKFILE_FAIL_IMMEDIATELY the call waits for its
  // turn.
  at.OffsetHigh = kLockOffsetHigh;
  return file != kNoFile &&
         ::LockFileEx(FromHandle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

void UnlockFile(FileHandle file) {
  OVERLAPPED at{};
  // Must name exactly the range that LockFile took, or the unlock fails.
  at.OffsetHigh = kLockOffsetHigh;
  if (file != kNoFile) ::UnlockFileEx(FromHandle(file), 0, 1, 0, &at);
}

bool ClaimStream(FileHandle file) {
  // A pipe's server side serves one client at a time.
  return file != kNoFile;
}

std::int64_t FileSize(FileHandle file) {
  LARGE_INTEGER size{};
  if (file == kNoFile || !::GetFileSizeEx(FromHandle(file), &size)) return -1;
  return static_cast<std::int64_t>(size.QuadPart);
}

std::size_t ReadAt(FileHandle file, std::int64_t offset, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    const std::uint64_t where = static_cast<std::uint64_t>(offset) + got;
    // The 64-bit position is split in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD read = 0;
    if (!::ReadFile(FromHandle(file), out + got, static_cast<DWORD>(size - got), &read, &at) ||
        read == 0) {
      break;
    }
    got += read;
  }
  return got;
}

bool CutTo(FileHandle file, std::int64_t size) {
  LARGE_INTEGER where{};
  where.QuadPart = size;
  // SetEndOfFile cuts at the file pointer, so the pointer is moved first. Regular appends name the
  // end of the file themselves and don't depend on where it is left.
  return ::SetFilePointerEx(FromHandle(file), where, nullptr, FILE_BEGIN) &&
         ::SetEndOfFile(FromHandle(file));
}

WriteOutcome Append(FileHandle file, FileKind kind, const char* data, std::size_t size,
                    std::size_t& done) {
  done = 0;
  if (file == kNoFile) return WriteOutcome::kFailed;
  HANDLE handle = FromHandle(file);
  while (done < size) {
    DWORD written = 0;
    BOOL ok = FALSE;
    if (kind == FileKind::kRegular) {
      // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file.
      OVERLAPPED at{};
      at.Offset = 0xFFFFFFFF;
      at.OffsetHigh = 0xFFFFFFFF;
      ok = ::WriteFile(handle, data + done, static_cast<DWORD>(size - done), &written, &at);
    } else {
      ok = ::WriteFile(handle, data + done, static_cast<DWORD>(size - done), &written, nullptr);
    }
    // Zero bytes written counts as a failure, or the loop would never end. `done` keeps what went
    // out before, which the caller needs to cut a torn record back out.
    if (!ok || written == 0) {
      return done > 0 ? WriteOutcome::kPartial : WriteOutcome::kFailed;
    }
    done += written;
  }
  return WriteOutcome::kWhole;
}

void Close(FileHandle file) {
  // The tracer closes its file even when that is standard error, so the handle is compared here
  // and left open for the host.
  if (file != kNoFile && file != StandardError().file) ::CloseHandle(FromHandle(file));
}

}  // namespace ostrane
