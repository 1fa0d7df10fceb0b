// The per-user namespace of the POSIX backend: the one directory in which the
// named mutexes and shared blocks of a user's log-on live as files, so that
// another user can neither read the caches nor hold an adapter's mutex.
//
// It is $XDG_RUNTIME_DIR/lodera when XDG_RUNTIME_DIR is set and not empty,
// else /dev/shm/lodera-<uid>; both are on a memory file system. It is created
// with mode 0700 and refused (EPERM, ELOOP or ENOTDIR) when it is a symbolic
// link, not a directory, not owned by the user or open to group or others.
// The environment is read anew at every call, so a process may move its
// namespace (tests give each process a private one).
#pragma once

#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace lodera::platform {

// A descriptor of the namespace directory, opened after the checks above
// (made on the opened directory itself, so that it cannot be swapped
// between check and use). The caller closes it.
Result<int> OpenNamespaceDirectory();

// The path OpenNamespaceDirectory would use now.
std::string NamespaceDirectoryPath();

// The file name of a kernel object inside the namespace: the name's bytes as
// they are, but '/' as "%2F", '%' as "%25" and a leading '.' as "%2E", so that
// no name can leave the directory or meet "." and "..". Names too long for a
// file name keep a readable head and end in "%h" and a hash of the whole
// name. Empty for an empty name (refused by the callers).
std::string NamespaceFileName(std::string_view kernel_name);

}  // namespace lodera::platform
