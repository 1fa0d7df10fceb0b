# The Python package's copy of the interface's numbers: every
# "#define SPIFNS_NAME NUMBER" of lodera/spifns.h as "SPIFNS_NAME = NUMBER" in
# python/lodera/_interface.py, so that the package writes none of them itself.
#
# pip builds the package from python/ alone, so the module is kept there.
# Configuring makes it afresh from the header and stops when the kept copy
# differs; refresh it with
#   cmake -P cmake/LoderaPythonInterface.cmake
# (from the top of the tree), which writes python/lodera/_interface.py.

# lodera_python_interface(HEADER OUTPUT)
function(lodera_python_interface header output)
  file(STRINGS "${header}" defines REGEX "^#define SPIFNS_[A-Z0-9_]+ [0-9][0-9A-Fa-fxX.]*$")
  set(text "# Generated from include/lodera/spifns.h by cmake/LoderaPythonInterface.cmake;\n")
  string(APPEND text "# do not edit. The interface's numbers, as the C header publishes them.\n")
  foreach(line IN LISTS defines)
    string(REGEX REPLACE "^#define ([A-Z0-9_]+) (.*)$" "\\1 = \\2" assignment "${line}")
    string(APPEND text "${assignment}\n")
  endforeach()
  file(WRITE "${output}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  get_filename_component(_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  lodera_python_interface("${_top}/include/lodera/spifns.h" "${_top}/python/lodera/_interface.py")
  return()
endif()

set(_lodera_fresh_interface "${PROJECT_BINARY_DIR}/python-interface/_interface.py")
lodera_python_interface("${PROJECT_SOURCE_DIR}/include/lodera/spifns.h" "${_lodera_fresh_interface}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/include/lodera/spifns.h")
file(READ "${_lodera_fresh_interface}" _lodera_fresh)
set(_lodera_kept "")
if(EXISTS "${PROJECT_SOURCE_DIR}/python/lodera/_interface.py")
  file(READ "${PROJECT_SOURCE_DIR}/python/lodera/_interface.py" _lodera_kept)
endif()
if(NOT _lodera_kept STREQUAL _lodera_fresh)
  message(FATAL_ERROR "python/lodera/_interface.py does not match include/lodera/spifns.h: "
    "run `cmake -P cmake/LoderaPythonInterface.cmake` at the top of the tree and commit the result")
endif()
