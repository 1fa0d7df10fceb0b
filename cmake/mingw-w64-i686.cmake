# Cross build of the 32-bit Windows DLL with Debian's mingw-w64 (i686).
#
# The posix thread model of the compiler is used so that the C++ standard
# library has its threads and mutexes; every module links the compiler's
# runtime (libgcc, libstdc++, winpthread) statically, so lodera.dll,
# ostrane.dll and the test programs need nothing beyond the system DLLs.
# Programs built here run through Wine (cmake/wine-run, made from
# cmake/wine-run.in when the project is configured).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(LODERA_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${LODERA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LODERA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LODERA_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${LODERA_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${LODERA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, in a prefix inside the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/win32/wine-run;${CMAKE_BINARY_DIR}/wine")
