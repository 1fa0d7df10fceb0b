// The per-user namespace of the POSIX backend: the one directory in which the
// named mutexes and shared blocks of a user's log-on live as files, so that
// another user can neither read the caches nor hold an adapter's mutex.
//
// It is $XDG_RUNTIME_DIR/lodera when XDG_RUNTIME_DIR is set and not empty;
// else /run/user/<uid>/lodera when /run/user/<uid> is the user's own (a
// directory, not a link, owned by the user and writable by nobody else);
// else .lodera in the user's home ($HOME, or the home of the user's account).
// Only places the user owns, so no other user can take the name first. It is
// created with mode 0700 and refused when it is a symbolic link, not a
// directory, not owned by the user or open to group or others. The
// environment is read anew at every call, so a process may move its
// namespace (tests give each process a private one).
//
// A refusal fails with kNamespaceRefused, whose system text (system_error.h)
// names the directory and says why, e.g. "The namespace directory
// /home/ann/.lodera belongs to uid 1001, not to this user (uid 1000)".
#pragma once

#include <string>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace lodera::platform {

// The error of a refused namespace; no errno has this value.
inline constexpr int kNamespaceRefused = 0x10000001;

// Why the calling thread's latest namespace was refused; empty before any.
const char* NamespaceRefusalText();

// A descriptor of the namespace directory, opened after the checks above
// (made on the opened directory itself, so that it cannot be swapped
// between check and use). The caller closes it.
Result<int> OpenNamespaceDirectory();

// The path OpenNamespaceDirectory would use now; empty when the user has no
// place of their own for it.
std::string NamespaceDirectoryPath();

// The choice NamespaceDirectoryPath makes, from its inputs: `runtime` is
// XDG_RUNTIME_DIR and `home` the user's home (null or empty when there is
// none), `run_user` the directory that holds the per-user runtime
// directories (/run/user).
std::string ChooseNamespaceDirectory(const char* runtime, const std::string& run_user,
                                     const char* home, unsigned uid);

// The file name of a kernel object inside the namespace: the name's bytes as
// they are, but '/' as "%2F", '%' as "%25" and a leading '.' as "%2E", so that
// no name can leave the directory or meet "." and "..". Names too long for a
// file name keep a readable head and end in "%h" and a hash of the whole
// name. Empty for an empty name (refused by the callers).
std::string NamespaceFileName(std::string_view kernel_name);

}  // namespace lodera::platform
