// Folders on POSIX. There is no machine-wide documents folder, so the shared
// files of the library (the adapter mapping file) live in /etc/lodera, or in
// the folder that $LODERA_COMMON_DOCUMENTS names (tests and packagers use it).
#include <cstdlib>

#include "platform/folders.h"

namespace lodera::platform {

bool CommonDocumentsFolder(std::string& folder) {
  const char* dir = std::getenv("LODERA_COMMON_DOCUMENTS");
  folder = dir != nullptr && *dir != '\0' ? dir : "/etc/lodera";
  return true;
}

char PathSeparator() {
  return '/';
}

}  // namespace lodera::platform
