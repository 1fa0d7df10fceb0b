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

// The running program's file name without its folder, cut to fit `size`.
void ProgramName(char* out, std::size_t size);

// A file that whole records are appended to. Several threads and processes
// may append to one file at once: each Append lands at the end in one piece,
// never mixed with another's. Descriptors are not inherited by programs
// that the process starts.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Opens `path` for appending, creating it when it is missing.
FileHandle OpenAppend(const char* path);

// As OpenAppend, but a file that is missing is created already holding
// `first` (`size` bytes), in one step, so that no other process can append
// to it before `first` is there. `created` tells whether this call made it;
// an existing file that is empty is given `first` too (and counts as made).
FileHandle OpenAppendStartingWith(const char* path, const char* first, std::size_t size,
                                  bool& created);

// The process's standard error, for appending; never closed.
FileHandle StandardError();

bool Append(FileHandle file, const char* data, std::size_t size);
void Close(FileHandle file);

}  // namespace ostrane
