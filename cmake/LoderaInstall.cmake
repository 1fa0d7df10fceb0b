# Installation as C and C++ projects expect it:
#   lib/      liblodera and libostrane (the trace module it loads; runtime file only)
#   include/  lodera/spifns.h, lodera/lodera.hpp (the header-only C++ layer) and
#             lodera/version.h (the release, made by the build)
#   bin/      spitool and tovik-emu
#   share/man/man1/  their manual pages
#   share/lodera/wireshark/lodera.lua  the Wireshark dissector of capture files
#   lib/pkgconfig/lodera.pc and lib/cmake/Lodera/ (find_package(Lodera) gives Lodera::lodera)
#   lib/python3.X/dist-packages/lodera  the Python package (its rules are in python/CMakeLists.txt)
# Everything is relocatable: `cmake --install BUILD --prefix DIR` works for any DIR.
include(CMakePackageConfigHelpers)

set(LODERA_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Lodera")

# Installed programs and the library find their neighbours relative to themselves.
if(NOT WIN32 AND NOT APPLE)
  set_target_properties(lodera ostrane PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(program spitool tovik-emu)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
  endforeach()
endif()

install(TARGETS lodera
  EXPORT LoderaTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The trace module is private to liblodera: its runtime file only, no link
# for the linker (libostrane.so), no import library and no CMake target, so
# that nothing suggests hosts may build against it.
install(TARGETS ostrane
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(FILES ${PROJECT_SOURCE_DIR}/include/lodera/spifns.h ${LODERA_GENERATED_INCLUDE_DIR}/lodera/version.h
              ${PROJECT_SOURCE_DIR}/include/lodera/lodera.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lodera COMPONENT Development)

foreach(program spitool tovik-emu)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Read by Wireshark and tshark (-X lua_script:FILE), not by the library.
install(FILES ${PROJECT_SOURCE_DIR}/share/lodera/wireshark/lodera.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lodera/wireshark)

install(EXPORT LoderaTargets
  NAMESPACE Lodera::
  FILE LoderaTargets.cmake
  DESTINATION ${LODERA_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LoderaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/LoderaConfig.cmake
  INSTALL_DESTINATION ${LODERA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/LoderaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/LoderaConfig.cmake ${PROJECT_BINARY_DIR}/LoderaConfigVersion.cmake
  DESTINATION ${LODERA_CMAKE_DIR} COMPONENT Development)

# pkg-config: by default the prefix is found from the .pc file's own place, so
# the file stays right wherever the tree is installed (the Windows zip relies
# on it). A distribution's package installs an absolute prefix instead
# (LODERA_PKGCONFIG_RELOCATABLE=OFF): pkg-config drops -L and -I only for the
# system's directories written as such, and a -L.../pkgconfig/../../.. in
# front of a host's own -L would win over the host's libraries.
option(LODERA_PKGCONFIG_RELOCATABLE "lodera.pc finds its prefix from its own place" ON)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(LODERA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(LODERA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
elseif(NOT LODERA_PKGCONFIG_RELOCATABLE)
  set(LODERA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(LODERA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
else()
  set(LODERA_PC_PREFIX "\${pcfiledir}/..")
  string(REPLACE "/" ";" _lodera_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(_part ${_lodera_libdir_parts})
    string(APPEND LODERA_PC_PREFIX "/..")
  endforeach()
  set(LODERA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(LODERA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(LODERA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/lodera.pc.in ${PROJECT_BINARY_DIR}/lodera.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lodera.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# Manual pages of the programs, with the project's version filled in.
foreach(page spitool tovik-emu)
  if(TARGET ${page})
    configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
