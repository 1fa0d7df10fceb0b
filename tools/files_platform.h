// The few file calls that the output-file logic of files.cpp needs from the
// system, one source per platform (files_posix.cpp, files_win32.cpp), beside
// what differs whole there: opening outputs, reading inputs, the standard
// descriptors.
#pragma once

#include <cstddef>
#include <string>

namespace spitool::platform {

// Writes up to `size` bytes; the count written, or -1 with errno set.
long WriteSome(int fd, const char* data, std::size_t size);
bool CloseFile(int fd);
bool TruncateFile(int fd);
void RemoveFile(const std::string& path);
// Before bytes go to standard output's descriptor: what the stdio buffer
// holds goes first.
void BeforeStandardOutput();
// Puts a complete temporary file in the target's place: makes it durable,
// closes `fd` (in every case), and replaces the target. False with `error`
// (the system's text).
bool ReplaceWithTemporary(int fd, const std::string& temporary, const std::string& target,
                          std::string& error);

}  // namespace spitool::platform
