// Folders and file names as the system knows them.
#pragma once

#include <string>

namespace lodera::platform {

// The machine's folder of documents shared by all users: on Windows the
// shell's CSIDL_COMMON_DOCUMENTS; on POSIX $LODERA_COMMON_DOCUMENTS when set,
// else /etc/lodera. False when the system cannot name it.
bool CommonDocumentsFolder(std::string& folder);

// The separator that joins a folder and a file name ('\\' or '/').
char PathSeparator();

}  // namespace lodera::platform
