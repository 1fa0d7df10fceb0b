# The host reference (target `docs`): Doxygen HTML and section-3 manual pages
# from the public headers and the guides, installed under share/doc/lodera/html
# and share/man/man3 when it was built. Doxygen's warnings are errors.

# The guides and the examples, with or without Doxygen: the reference's pages
# are made from the same guides, and their links to each other and to
# examples/ hold in the installed tree too.
set(LODERA_GUIDES ${PROJECT_SOURCE_DIR}/docs/hosts.md ${PROJECT_SOURCE_DIR}/docs/tracing.md
  ${PROJECT_SOURCE_DIR}/docs/driver-interface.md)
file(GLOB LODERA_REFERENCE_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/reference/*
  ${PROJECT_SOURCE_DIR}/examples/c/*.c ${PROJECT_SOURCE_DIR}/examples/cpp/*.cpp)
install(FILES ${LODERA_GUIDES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT Documentation)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/c ${PROJECT_SOURCE_DIR}/examples/cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT Documentation)

find_package(Doxygen QUIET)
if(NOT DOXYGEN_EXECUTABLE)
  return()
endif()

set(LODERA_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/reference")
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
add_custom_command(
  OUTPUT ${LODERA_DOCS_OUTPUT}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${LODERA_DOCS_OUTPUT}/html ${LODERA_DOCS_OUTPUT}/man
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LODERA_DOCS_OUTPUT}
  COMMAND ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -DMAN3=${LODERA_DOCS_OUTPUT}/man/man3
          -P ${PROJECT_SOURCE_DIR}/cmake/LoderaManPages.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${LODERA_DOCS_OUTPUT}/stamp
  DEPENDS ${PROJECT_SOURCE_DIR}/include/lodera/spifns.h ${PROJECT_SOURCE_DIR}/include/lodera/lodera.hpp
          ${LODERA_GENERATED_INCLUDE_DIR}/lodera/version.h ${LODERA_REFERENCE_PAGES}
          ${LODERA_GUIDES} ${PROJECT_SOURCE_DIR}/cmake/LoderaManPages.cmake
          ${PROJECT_BINARY_DIR}/Doxyfile
  COMMENT "Building the host reference with Doxygen"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${LODERA_DOCS_OUTPUT}/stamp)

# Part of every build where Doxygen is present, so an installed tree always
# has its reference.
install(DIRECTORY ${LODERA_DOCS_OUTPUT}/html/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/html COMPONENT Documentation)
# Only the pages named like the interface: Doxygen also writes a page per
# struct member (address.3, value.3, ...), names other packages may own.
install(DIRECTORY ${LODERA_DOCS_OUTPUT}/man/man3/
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Documentation
  FILES_MATCHING PATTERN "spifns*.3" PATTERN "SPIFNS_*.3" PATTERN "SPIACTION_*.3"
                 PATTERN "SpiAction.3" PATTERN "SpiVarInfo.3" PATTERN "lodera_*.3")
