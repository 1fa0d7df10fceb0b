# The project's one version (project(VERSION) in the top CMakeLists.txt) and
# everything made from it: lodera/version.h, the Windows version resources,
# and the check that the Python package names the same version.

set(LODERA_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
configure_file(${PROJECT_SOURCE_DIR}/include/lodera/version.h.in
  ${LODERA_GENERATED_INCLUDE_DIR}/lodera/version.h @ONLY)

# The Python package carries its version in one file of its own, which pip
# reads without CMake; a release changes both, and configuring stops here
# until they agree.
file(STRINGS ${PROJECT_SOURCE_DIR}/python/lodera/_version.py _lodera_python_version
  REGEX "^__version__ = ")
string(REGEX REPLACE "^__version__ = \"([^\"]*)\".*" "\\1" _lodera_python_version "${_lodera_python_version}")
if(NOT _lodera_python_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "python/lodera/_version.py says ${_lodera_python_version}, "
    "the project ${PROJECT_VERSION}: give both the same version")
endif()

if(WIN32)
  enable_language(RC)
endif()

# The copyright line of the licence, which Properties shows as the copyright.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE LODERA_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)

# lodera_version_resource(TARGET DESCRIPTION)
# Gives a Windows DLL or program its VERSIONINFO block; elsewhere nothing. A
# program also gets the manifest cmake/program.manifest (its ANSI code page
# is UTF-8 where Windows supports it, so that any file name reaches it); a
# DLL keeps the code page of the process that loads it.
function(lodera_version_resource target description)
  if(NOT WIN32 OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(LODERA_RC_FILETYPE VFT_APP)
    set(suffix .exe)
    # 1 and 24: the process's manifest (CREATEPROCESS_MANIFEST_RESOURCE_ID, RT_MANIFEST).
    set(LODERA_RC_MANIFEST "1 24 \"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/program.manifest\"")
  else()
    set(LODERA_RC_FILETYPE VFT_DLL)
    set(suffix .dll)
    set(LODERA_RC_MANIFEST "")
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(LODERA_RC_NAME ${name})
  set(LODERA_RC_FILENAME ${name}${suffix})
  set(LODERA_RC_DESCRIPTION "${description}")
  set(LODERA_RC_COPYRIGHT "${LODERA_COPYRIGHT}")
  set(rc ${PROJECT_BINARY_DIR}/resources/${target}.rc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/program.manifest)
endfunction()
