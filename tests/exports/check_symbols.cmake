# Reads the dynamic symbol table of liblodera.so with nm and fails on any
# difference from the interface hosts link against: exactly the 28 spifns_
# names, spifns_stream_chip_select at the address of spifns_chip_select and
# every other name at an address of its own.
#
#   cmake -DNM=... -DLIBRARY=.../liblodera.so -P check_symbols.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/LoderaExports.cmake)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(problems "")
set(names "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9a-f]+) ([A-Za-z]) ([^ @]+)")
    list(APPEND problems "unreadable line '${line}'")
    continue()
  endif()
  set(address ${CMAKE_MATCH_1})
  set(kind ${CMAKE_MATCH_2})
  set(name ${CMAKE_MATCH_3})
  if(NOT name IN_LIST LODERA_EXPORTS)
    list(APPEND problems "unexpected symbol '${name}' (${kind})")
    continue()
  endif()
  if(NOT kind STREQUAL "T")
    list(APPEND problems "'${name}' is of kind ${kind}, not a function in .text")
  endif()
  list(APPEND names ${name})
  set(address_of_${name} ${address})
endforeach()

lodera_compare_exports(names problems)

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "symbol table of ${LIBRARY}:\n  ${text}\n\nnm output:\n${dump}")
endif()
message(STATUS "liblodera exports the 28 spifns_ names and nothing else")
