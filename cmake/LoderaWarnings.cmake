# Warnings are errors in our own code. Third-party code (GoogleTest, CLI11,
# Google Benchmark) comes in as system headers and is not affected.
function(lodera_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
      -Wnon-virtual-dtor -Wcast-align -Wformat=2 -Werror)
  endif()
endfunction()
