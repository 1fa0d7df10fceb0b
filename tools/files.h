// Files in and out, "-" meaning standard input or output. Inputs are read
// whole, up to a bound, and checked before anything is sent; outputs are
// checked before anything is read, and a regular file appears under its name
// only once complete. Everything that depends on the operating system
// (descriptors, file types, locks) is behind this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace spitool {

// Opens each of the descriptors 0-2 that is closed on the null device, before
// anything else opens a file: a file that landed on 1 would receive the
// data meant for standard output. Standard output and error are opened so
// that writes to them fail, and show as lost output. Returns whether
// standard output was closed.
bool OpenStandardDescriptors();

// The width of the terminal that `stream` writes to; 0 when it is none or
// says nothing.
int TerminalColumns(std::FILE* stream);
// Whether the terminal follows the control sequences that redraw a line (a
// Windows console does only once asked to, and may refuse).
bool TerminalRedraws(std::FILE* stream);

// An environment variable that a program run with raised privileges does
// not take from its caller (secure_getenv where the system has it); nothing
// when unset.
std::optional<std::string> SafeEnvironment(const char* name);

// Text of the system's own encoding (the command line's, a system message's)
// as UTF-8: the ANSI code page's on Windows; on POSIX the bytes as they are.
std::string LocalToUtf8(std::string_view text);

// Whether a failed write to a pipe, with `error_number` (errno) as it left
// it, means that the reader went away.
bool BrokenPipe(int error_number);

// Reads the whole of `path` ("-": standard input) into `content`, at most
// `most` bytes: a bigger input, a directory or an endless device is refused,
// with `error` saying why (without the path; the caller names the file).
bool ReadInput(const std::string& path, std::size_t most, std::string& content, std::string& error);

// An output. A regular file (or a new name) is written into a temporary
// file (".NAME.spitool-XXXXXX") beside the target and renamed over it at
// Commit; until then the target is untouched, and a temporary file left by
// a killed run is removed by the next run that writes that name. A path
// that names a descriptor (/dev/stdout, /dev/fd/N), a device or a FIFO is
// written in place, as it goes; so is "-", standard output. A writable file
// in a directory where no file can be created is kept in memory and written
// in place at Commit.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes a temporary file that was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Prepare(const std::string& path, std::string& error);
  // Appends. False with `error`; broken_pipe() tells a reader that went away.
  bool Write(std::string_view data, std::string& error);
  bool Commit(std::string& error);
  bool Commit(const std::string& content, std::string& error) {
    return Write(content, error) && Commit(error);
  }
  const std::string& path() const { return path_; }
  // Whether what is written goes out at once (so that the words can be
  // written as each batch arrives).
  bool streams() const { return kind_ == Kind::kDescriptor || kind_ == Kind::kDevice; }
  bool broken_pipe() const { return broken_pipe_; }

 private:
  enum class Kind { kNone, kDescriptor, kDevice, kTemporary, kKeptCopy };
  void Discard();
  bool WriteAll(int fd, std::string_view data, std::string& error);

  std::string path_;
  Kind kind_ = Kind::kNone;
  std::string target_;     // the file the rename replaces (a symbolic link's target)
  std::string temporary_;  // empty when none
  std::string kept_;       // the content of a kept copy
  int fd_ = -1;            // owned, except for a descriptor the path names
  bool broken_pipe_ = false;
};

}  // namespace spitool
