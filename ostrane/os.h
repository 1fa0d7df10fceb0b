// The few operating-system facts that Ostrane needs, one backend file per
// system (os_posix.cpp, os_win32.cpp), chosen by CMake.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrane {

// The system's id of the calling thread, as debuggers and process tools show it.
unsigned long CurrentThreadId();

// The system's id of the calling process; right in a forked child too.
unsigned long CurrentProcessId();

// The number that names the calling process's track in a timeline, unique
// among the processes that may share one file: its pid as the outermost pid
// namespace in view sees it, or, where only its own namespace's pid can be
// learnt and that namespace is not the system's first, a number above every
// pid made from the namespace, the pid and a random number. Cheap after the
// first call of a process (a forked child learns its own).
unsigned long TrackProcessId();

// The running program's file name without its folder, cut to fit `size`.
void ProgramName(char* out, std::size_t size);

// Has `prepare` run just before every fork() of the process, and `parent`
// and `child` right after it in each; nothing on systems without fork().
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// A file that whole records are appended to; descriptors are not inherited
// by programs that the process starts.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

enum class FileKind {
  kRegular,  // has a size; may be cut back
  kStream,   // a FIFO, pipe, terminal or device: written in order, never read back
};

struct OpenedFile {
  FileHandle file = kNoFile;
  FileKind kind = FileKind::kRegular;
  char why[160] = {};  // when `file` is kNoFile: why, for one line on stderr
};

// The value of the environment variable `name`, or null. POSIX ignores the
// environment of a set-user-id or set-group-id process (secure_getenv), so
// that the invoking user cannot steer where such a host traces.
const char* Environment(const char* name);

// Opens `path` for appending, creating a regular file when it is missing.
// Never blocks: a FIFO that no process reads from is not opened.
OpenedFile OpenAppend(const char* path);

// The process's standard error; never closed.
OpenedFile StandardError();

// Holds a regular file against every other process of this module, for one
// append or for the look at the file's end when it is opened (callers keep
// their own threads apart). False when the file system has no such locks;
// the caller then goes on without.
bool LockFile(FileHandle file);
void UnlockFile(FileHandle file);

// Makes this process (and the children it forks) the only writer of a
// stream among the processes of this module, until it closes it. False when
// another process holds the claim.
bool ClaimStream(FileHandle file);

// The size of a regular file, or -1.
std::int64_t FileSize(FileHandle file);

// Reads up to `size` bytes at `offset`; the number read, 0 on failure.
std::size_t ReadAt(FileHandle file, std::int64_t offset, char* out, std::size_t size);

// Cuts a regular file back to `size` bytes.
bool CutTo(FileHandle file, std::int64_t size);

enum class WriteOutcome {
  kWhole,    // every byte is in the file
  kPartial,  // some bytes went out before a failure (`done` says how many)
  kFailed,   // nothing went out
  kTooBig,   // not written: it would pass the process's file-size limit
};

// Appends `size` bytes in one piece, never mixed with another append to the
// same file. It never raises a signal (a file-size limit, a stream without a
// reader) and never waits long for a stream that takes no more.
WriteOutcome Append(FileHandle file, FileKind kind, const char* data, std::size_t size,
                    std::size_t& done);

void Close(FileHandle file);

}  // namespace ostrane
