// The library's load and unload, in one place. The module entry point of each
// platform (a constructor/destructor pair on POSIX, DllMain on Windows) calls
// these and nothing else. Tests that link the library's units statically call
// them around their run.
//
// Load runs, in order: 1 the full debug switch, 2 the last-error key, 3 the
// port registry's lock, 4 the stream table's lock and empty table, 5 the
// ThreadSlot facility's mutex marked as not yet created. Unload runs the
// clean-ups of 4, 3, 2 and then 5. Neither entry point unloads at the end of
// the process, when other threads may still be inside calls: Windows says so
// to DllMain, POSIX through platform::ProcessEnding().
#pragma once

namespace lodera {

void LibraryLoad();
void LibraryUnload();

}  // namespace lodera
