// Image files in and out, "-" meaning standard input or output. Inputs are
// read and checked whole before anything is sent; outputs are checked before
// anything is read and appear under their name only once complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "image.h"

namespace spitool {

// The format of `path`: `chosen` (--format) when given, else by extension,
// else raw.
ImageFormat ResolveFormat(const std::string& path, std::optional<ImageFormat> chosen);

// Reads and parses a whole image file ("-": standard input). A raw image is
// placed at `raw_address`. On failure `error` names the file and the line.
bool LoadImage(const std::string& path, ImageFormat format, std::uint32_t raw_address, Image& image,
               std::string& error);

// An output file written all at once: Prepare checks the path by creating a
// temporary file (".NAME.spitool-XXXXXX") beside the target (same directory, so that the final
// rename is atomic); Commit writes, syncs and renames it over the target. Until Commit, the target
// is untouched, and the destructor removes the temporary file; a second Ctrl-C removes it too. "-"
// is standard output, written by Commit directly.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool Prepare(const std::string& path, std::string& error);
  bool Commit(const std::string& content, std::string& error);
  const std::string& path() const { return path_; }

 private:
  void Discard();

  std::string path_;
  std::string target_;     // the file the rename replaces (a symbolic link's target)
  std::string temporary_;  // empty when none
  int fd_ = -1;
};

}  // namespace spitool
