# Compiles SOURCE with COMPILER and FLAGS (a ;-list) and expects it to fail
# with a diagnostic matching EXPECT; then compiles it with CONTROL_FLAGS and
# expects success, so that the failure is the one the case is about.
# Usage: cmake -DCOMPILER=... -DFLAGS=... -DCONTROL_FLAGS=... -DSOURCE=...
#              -DEXPECT=regex -P expect_compile_failure.cmake
execute_process(COMMAND ${COMPILER} ${FLAGS} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(result EQUAL 0)
  message(FATAL_ERROR "compiled, but must not: ${COMPILER} ${FLAGS} ${SOURCE}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "failed, but not with \"${EXPECT}\":\n${out}")
endif()
execute_process(COMMAND ${COMPILER} ${CONTROL_FLAGS} -fsyntax-only ${SOURCE}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the right use does not compile either: ${COMPILER} ${CONTROL_FLAGS}:\n${out}")
endif()
