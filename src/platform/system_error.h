// The calling thread's last system error and its text.
//
// Every backend call that fails leaves its code here (errno on POSIX,
// GetLastError on Windows). The text is the system's own message for the
// code, ending in a line break as a Windows system text does: on POSIX the C
// library's strerror text followed by "\n"; on Windows FormatMessageA from the
// system table, inserts ignored, in the user's default language. A refused
// POSIX namespace directory fails with a code of its own whose text names the
// directory and the reason (posix/runtime_dir.h).
#pragma once

#include <cstddef>

#include "platform/result.h"

namespace lodera::platform {

// Whether SystemCode values are errno values (POSIX) rather than Windows
// system error codes.
bool SystemCodesAreErrno();

SystemCode LastSystemError();
void SetLastSystemError(SystemCode code);

// Writes at most `size` characters, terminator included, of the text for
// `code` into `buffer` (nothing when `size` is 0; a text that does not fit is
// cut); an empty text when the system has none, as for a code it does not
// know. Returns the number of characters stored, terminator not counted.
// Leaves the last system error as it was.
std::size_t SystemErrorMessage(SystemCode code, char* buffer, std::size_t size);

}  // namespace lodera::platform
