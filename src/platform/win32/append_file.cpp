/*
 * Wraps a Win32 file that several processes can append to. Open creates the file when it is absent
 * and yields the handle that the other methods use. Reads and appends carry their own offset in an
 * OVERLAPPED, so neither depends on the file pointer, which CutTo moves. Lock and Unlock are for
 * the caller to pair around a sequence of calls; no other method takes the lock.
 */
#include "platform/append_file.h"

#include "platform/win32/windows_api.h"

namespace lodera::platform {

using win32::FromHandle;
using win32::ToHandle;

namespace {

// A byte far beyond any file stands for the whole file in LockFileEx.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

}  // namespace

NativeHandle AppendFileTraits::Invalid() {
  return FromHandle(INVALID_HANDLE_VALUE);
}

void AppendFileTraits::Close(NativeHandle handle) {
  ::CloseHandle(ToHandle(handle));
}

Result<AppendFile> AppendFile::Open(const char* path) {
  // Every access is shared, so that several processes append to one file;
  // the handle is not inheritable.
  HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Result<AppendFile>::Failure(static_cast<SystemCode>(::GetLastError()));
  }
  AppendFile opened;
  opened.handle_.reset(FromHandle(file));
  return opened;
}

bool AppendFile::IsRegular() const {
  // A path can also open a pipe or a console, which have other types.
  return ::GetFileType(ToHandle(handle_.get())) == FILE_TYPE_DISK;
}

std::int64_t AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(ToHandle(handle_.get()), &size)) return -1;
  return static_cast<std::int64_t>(size.QuadPart);
}

std::size_t AppendFile::ReadAt(std::int64_t offset, void* out, std::size_t size) const {
  std::size_t got = 0;
  while (got < size) {
    OVERLAPPED at{};
    // The offset advances by what has arrived and is split into two 32-bit halves: 0x100000010
    // gives OffsetHigh 1 and Offset 0x10.
    const std::uint64_t where = static_cast<std::uint64_t>(offset) + got;
    at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD read = 0;
    if (!::ReadFile(ToHandle(handle_.get()), static_cast<char*>(out) + got,
                    static_cast<DWORD>(size - got), &read, &at) ||
        read == 0) {
      // End of file and a read error both end here, so a short count does not tell them apart.
      break;
    }
    got += read;
  }
  return got;
}

bool AppendFile::Lock() {
  OVERLAPPED at{};
  // Windows enforces locks on the bytes they cover; one byte past the data leaves the contents
  // readable and writable. The call waits until the lock is granted.
  at.OffsetHigh = kLockOffsetHigh;
  return ::LockFileEx(ToHandle(handle_.get()), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}

void AppendFile::Unlock() {
  OVERLAPPED at{};
  // Must name the same range as Lock, or the system finds nothing to unlock.
  at.OffsetHigh = kLockOffsetHigh;
  ::UnlockFileEx(ToHandle(handle_.get()), 0, 1, 0, &at);
}

AppendOutcome AppendFile::Append(const void* data, std::size_t size, std::size_t& done) {
  done = 0;
  while (done < size) {
    // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    if (!::WriteFile(ToHandle(handle_.get()), static_cast<const char*>(data) + done,
                     static_cast<DWORD>(size - done), &written, &at) ||
        written == 0) {
      // If 60 of 100 bytes went out before the failure, done is 60 and the outcome is Partial.
      return done > 0 ? AppendOutcome::Partial : AppendOutcome::Failed;
    }
    done += written;
  }
  return AppendOutcome::Whole;
}

bool AppendFile::CutTo(std::int64_t size) {
  LARGE_INTEGER where{};
  where.QuadPart = size;
  return ::SetFilePointerEx(ToHandle(handle_.get()), where, nullptr, FILE_BEGIN) &&
         ::SetEndOfFile(ToHandle(handle_.get()));
}

}  // namespace lodera::platform
