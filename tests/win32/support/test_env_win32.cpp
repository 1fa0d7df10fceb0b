// lodera::test::TestEnvironment (tests/support/test_env.h) for the Windows
// suite. The library finds its mapping file in the shell's common documents
// folder, which every program of the Wine session shares, so documents are
// written there (and removed again by the destructor); tests that use them run
// one at a time with the emulated driver. The private root still gives each
// test its own working directory.
#include "support/test_env.h"

#include <windows.h>
// windows.h first: the shell header builds on its types.
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lodera::test {
namespace {

std::vector<std::string>& WrittenDocuments() {
  static std::vector<std::string> written;
  return written;
}

std::string CommonDocuments() {
  char folder[MAX_PATH] = {};
  if (FAILED(
          SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, folder)))
    throw std::runtime_error("no common documents folder");
  CreateDirectoryA(folder, nullptr);
  return folder;
}

}  // namespace

TestEnvironment::TestEnvironment() {
  static std::atomic<unsigned> counter{0};
  char temp[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, temp);
  root_ = std::string(temp) + "lodera-test-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(counter++);
  for (const std::string& dir : {root_, device_dir(), runtime_dir(), documents_dir(), work_dir()})
    std::filesystem::create_directories(dir);
  char cwd[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, cwd);
  previous_cwd_ = cwd;
  SetCurrentDirectoryA(work_dir().c_str());
}

TestEnvironment::~TestEnvironment() {
  SetCurrentDirectoryA(previous_cwd_.c_str());
  for (const std::string& path : WrittenDocuments()) DeleteFileA(path.c_str());
  WrittenDocuments().clear();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void TestEnvironment::WriteDocument(const std::string& name, const std::string& text) const {
  for (const std::string& folder : {CommonDocuments(), documents_dir()}) {
    const std::string path = folder + "\\" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << text;
    if (folder != documents_dir()) WrittenDocuments().push_back(path);
  }
}

std::string BuiltProgram(const std::string& name) {
#ifdef LODERA_BINARY_DIR
  const std::string base = LODERA_BINARY_DIR;
  for (const char* sub : {"", "/emulator", "/tools", "/bin"}) {
    for (const char* suffix : {"", ".exe"}) {
      const std::string path = base + sub + "/" + name + suffix;
      if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
    }
  }
#endif
  (void)name;
  return "";
}

}  // namespace lodera::test
