// The per-user namespace of the POSIX backend: the one directory in which the
// named mutexes and shared blocks of a user live as files, so that every
// process of the user meets there and no other user can read the caches or
// hold an adapter's mutex.
//
// It is chosen from who the process is, never from what its environment
// says about sessions: .lodera in the home directory that the account
// database gives the effective uid (not $HOME, which `sudo -E` hands to
// root), so that a cron job, a login session and a service of one user
// always share it. $LODERA_RUNTIME_DIR replaces the home for tests and
// special deployments (the namespace is then "$LODERA_RUNTIME_DIR/lodera");
// that directory must be the user's own and writable by nobody else, and
// processes that are to share adapters must all set it alike.
//
// The directory is created with mode 0700 (set explicitly, whatever the
// umask), and used only when it is the user's own: it is opened once, without
// following a link, and checked on that descriptor; every file is then opened
// relative to it, so the directory checked is the directory used. A
// directory of the user's own whose mode lets nobody else write (a umask
// that took the owner's write bit, a group read bit) is made 0700 again;
// one that others may write in, one of another owner, a link and a
// non-directory are refused.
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

// The error of a refused namespace; never an errno, and never taken from a
// driver's status (device_io.cpp turns statuses outside errno's range into
// EPROTO).
inline constexpr int kNamespaceRefused = 0x10000001;

// Why the calling thread's latest namespace was refused; empty before any.
const char* NamespaceRefusalText();

// A descriptor of the namespace directory, created when missing and opened
// after the checks above; above the standard descriptors and close-on-exec.
// The caller closes it.
Result<int> OpenNamespaceDirectory();

// Opens the file `name` in the namespace directory `dir_fd` for `access`
// (O_RDONLY or O_RDWR), creating it with mode 0600 when it is missing. A
// file of the user's own that a umask left without the owner's bits is given
// 0600 again. -1 with errno set on failure.
int OpenNamespaceFile(int dir_fd, const char* name, int access);

// The path OpenNamespaceDirectory would use now; empty when there is none
// (no override and no home for the effective uid).
std::string NamespaceDirectoryPath();

// The choice NamespaceDirectoryPath makes, from its inputs: `override_dir`
// is LODERA_RUNTIME_DIR, `account_home` the home directory of the effective
// uid's account (either null or empty when there is none).
std::string ChooseNamespaceDirectory(const char* override_dir, const char* account_home);

// The file name of a kernel object inside the namespace: the name's bytes as
// they are, but '/' as "%2F", '%' as "%25", a NUL as "%00" and a leading '.'
// as "%2E", so that no name can leave the directory, meet "." and ".." or be
// cut short. Names too long for a file name keep a readable head and end in
// "%h" and a hash of the whole name. Empty for an empty name (refused by the
// callers).
std::string NamespaceFileName(std::string_view kernel_name);

}  // namespace lodera::platform
