// Forced into every unit of the cross build (src/CMakeLists.txt): lets
// std::mutex be constant-initialised with mingw-w64's posix thread model, as
// it is with glibc, so that objects holding one can be constinit and usable
// before any constructor of the module has run.
//
// winpthreads' <pthread.h> makes libstdc++ initialise every std::mutex at run
// time (and destroy it), to free the system objects behind a mutex. Static
// PTHREAD_MUTEX_INITIALIZER mutexes are fully supported by winpthreads; the
// cost is that a std::mutex that was ever contended keeps its system object
// until the process ends, which for the library's few long-lived mutexes is
// nothing.
#pragma once

#if defined(__cplusplus) && defined(__MINGW32__)
#include <bits/c++config.h>
#include <pthread.h>
#undef _GTHREAD_USE_MUTEX_INIT_FUNC
#endif
