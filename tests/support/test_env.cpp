#include "support/test_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace lodera::test {
namespace {

// The destructor restores just the names listed here, so a variable that the constructor sets must
// also be in this list or its test value stays behind.
constexpr const char* kVariables[] = {"TOVIK_DEVICE_DIR", "LODERA_RUNTIME_DIR", "XDG_RUNTIME_DIR",
                                      "LODERA_COMMON_DOCUMENTS"};

void MakeDir(const std::string& path, mode_t mode) {
  // An existing directory counts as a failure too, because mkdir then reports EEXIST.
  if (::mkdir(path.c_str(), mode) != 0) {
    throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
  }
  ::chmod(path.c_str(), mode);  // not narrowed by the umask
}

}  // namespace

TestEnvironment::TestEnvironment() {
  // Socket paths must stay below 108 bytes, so the root is short and in /tmp
  // whatever $TMPDIR says.
  char pattern[] = "/tmp/lodera-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array, and root_
  // can be copied from it only afterwards.
  if (::mkdtemp(pattern) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  root_ = pattern;
  MakeDir(device_dir(), 0755);
  MakeDir(runtime_dir(), 0700);
  MakeDir(documents_dir(), 0755);
  MakeDir(work_dir(), 0755);

  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // An unset variable is kept as nullopt, distinct from one set to an empty string, so the
    // destructor knows which to unset.
    saved_env_.emplace_back(name,
                            value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  ::setenv("TOVIK_DEVICE_DIR", device_dir().c_str(), 1);
  // The namespace follows LODERA_RUNTIME_DIR; XDG_RUNTIME_DIR is pointed
  // there too, for the programs that put their own files under it.
  ::setenv("LODERA_RUNTIME_DIR", runtime_dir().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  ::setenv("LODERA_COMMON_DOCUMENTS", documents_dir().c_str(), 1);

  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) previous_cwd_ = cwd;
  if (::chdir(work_dir().c_str()) != 0) {
    throw std::runtime_error("chdir " + work_dir() + ": " + std::strerror(errno));
  }
}

TestEnvironment::~TestEnvironment() {
  // Back where the test started, or at least out of the directory removed below.
  if (!previous_cwd_.empty() && ::chdir(previous_cwd_.c_str()) != 0 && ::chdir("/") != 0) {
  }
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void TestEnvironment::WriteDocument(const std::string& name, const std::string& text) const {
  std::ofstream file(documents_dir() + "/" + name, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + documents_dir() + "/" + name);
}

std::string BuiltProgram(const std::string& name) {
#ifdef LODERA_BINARY_DIR
  const std::string base = LODERA_BINARY_DIR;
  // The first executable match wins, so a program directly in the base directory hides one of the
  // same name in a subdirectory.
  for (const char* sub : {"", "/emulator", "/tools", "/bin"}) {
    std::string path = base + sub + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
#endif
  (void)name;
  return {};
}

}  // namespace lodera::test
