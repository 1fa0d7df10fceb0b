# clang-cl and lld-link for 32-bit Windows, the MSVC ABI, as a Windows
# developer's Visual Studio toolchain would build; no Windows SDK is needed by
# the freestanding host built with it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
find_program(CMAKE_LINKER NAMES lld-link REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc)
find_program(CMAKE_MT NAMES llvm-mt)
find_program(CMAKE_AR NAMES llvm-lib)
# Without a C library the compiler's own test program cannot link.
set(CMAKE_C_COMPILER_WORKS ON)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
