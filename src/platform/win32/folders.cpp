// The common documents folder is the shell's CSIDL_COMMON_DOCUMENTS.
#include "platform/folders.h"

#include "platform/win32/windows_api.h"
// windows.h first: the shell header builds on its types.
#include <shlobj.h>

namespace lodera::platform {

bool CommonDocumentsFolder(std::string& folder) {
  char path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, path)))
    return false;
  folder = path;
  return true;
}

char PathSeparator() {
  return '\\';
}

}  // namespace lodera::platform
