// A regular file that whole records are appended to by several threads and
// processes at once, each record in one write, so that records never mix.
//
// The descriptor is above 2 and not inherited by programs the process
// starts (a forked child shares it). POSIX: O_APPEND; Windows:
// FILE_APPEND_DATA, whose writes land at the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handle.h"
#include "platform/result.h"

namespace lodera::platform {

struct AppendFileTraits {
  static NativeHandle Invalid();
  static void Close(NativeHandle handle);
};

enum class AppendOutcome {
  Whole,    // every byte is in the file
  Partial,  // some bytes went out before a failure (`done` says how many)
  Failed,   // nothing went out
  TooBig,   // not written: it would pass the process's file-size limit
};

class AppendFile {
 public:
  AppendFile() = default;

  // Opens `path` for reading and appending, creating it (mode 0644 before
  // the umask) when it is missing. Opens anything that can be opened without
  // waiting; IsRegular() tells whether it is a regular file.
  static Result<AppendFile> Open(const char* path);

  bool valid() const { return handle_.valid(); }
  bool IsRegular() const;
  // The file's size, or -1.
  std::int64_t Size() const;
  // Reads up to `size` bytes at `offset`; the number read, 0 on failure.
  std::size_t ReadAt(std::int64_t offset, void* out, std::size_t size) const;

  // Holds the file against every other process that locks it (a record
  // lock of the whole file, which belongs to the process: threads are kept
  // apart by the caller). False when the file system has no such locks.
  bool Lock();
  void Unlock();

  // Appends `size` bytes in one write. Never raises a signal: a write that
  // would pass the process's file-size limit (RLIMIT_FSIZE, whose signal
  // ends the process) is not made.
  AppendOutcome Append(const void* data, std::size_t size, std::size_t& done);

  // Cuts the file back to `size` bytes.
  bool CutTo(std::int64_t size);

 private:
  UniqueHandle<AppendFileTraits> handle_;
};

}  // namespace lodera::platform
