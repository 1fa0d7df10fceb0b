// The few operating-system facts that Ostrane needs, one backend file per
// system (os_posix.cpp, os_win32.cpp), chosen by CMake.
#pragma once

namespace ostrane {

// The system's id of the calling thread, as debuggers and process tools show it.
unsigned long CurrentThreadId();

}  // namespace ostrane
