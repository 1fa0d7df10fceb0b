// Folders on POSIX. There is no machine-wide documents folder, so the shared
// files of the library (the adapter mapping file) live in /etc/lodera, or in
// the folder that $LODERA_COMMON_DOCUMENTS names (tests and packagers use it).
// The override must be an absolute path to a directory that belongs to root
// or to this user and that nobody else may write in, checked on every use;
// otherwise there is no common folder and the mapping file is looked for in
// the current directory, as when the system has no such folder.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/environment.h"
#include "platform/folders.h"

namespace lodera::platform {

bool CommonDocumentsFolder(std::string& folder) {
  const char* dir = ReadEnvironment("LODERA_COMMON_DOCUMENTS");
  if (dir == nullptr) {
    folder = "/etc/lodera";
    return true;
  }
  struct stat info {};
  if (dir[0] != '/' || ::stat(dir, &info) != 0 || !S_ISDIR(info.st_mode) ||
      (info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & 022) != 0) {
    return false;
  }
  folder = dir;
  return true;
}

char PathSeparator() {
  return '/';
}

}  // namespace lodera::platform
