# Reads the dynamic symbol table of liblodera.so with nm and fails on any
# difference from the interface hosts link against: exactly the 28 spifns_
# names, spifns_stream_chip_select at the address of spifns_chip_select and
# every other name at an address of its own.
#
#   cmake -DNM=... -DLIBRARY=.../liblodera.so -P check_symbols.cmake
cmake_minimum_required(VERSION 3.25)

set(expected
  spifns_chip_select spifns_clear_last_error spifns_close spifns_command
  spifns_count_streams spifns_enumerate_ports spifns_get_last_error
  spifns_get_last_error32 spifns_get_version spifns_getvar spifns_getvarlist
  spifns_halvane_xap_stopped spifns_hvcmd_cmd spifns_hvcmd_init spifns_init
  spifns_sequence spifns_set_debug_callback spifns_stream_chip_select
  spifns_stream_close spifns_stream_command spifns_stream_get_device_id
  spifns_stream_getvar spifns_stream_halvane_xap_stopped
  spifns_stream_hvcmd_cmd spifns_stream_hvcmd_init spifns_stream_init
  spifns_stream_sequence spifns_stream_set_debug_callback)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(problems "")
set(names "")
set(addresses "")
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
  if(NOT name IN_LIST expected)
    list(APPEND problems "unexpected symbol '${name}' (${kind})")
    continue()
  endif()
  if(NOT kind STREQUAL "T")
    list(APPEND problems "'${name}' is of kind ${kind}, not a function in .text")
  endif()
  list(APPEND names ${name})
  set(address_of_${name} ${address})
  if(NOT name STREQUAL "spifns_stream_chip_select")
    list(APPEND addresses ${address})
  endif()
endforeach()

foreach(name IN LISTS expected)
  if(NOT name IN_LIST names)
    list(APPEND problems "missing export '${name}'")
  endif()
endforeach()
list(LENGTH names count)
if(NOT count EQUAL 28)
  list(APPEND problems "${count} spifns_ names instead of 28")
endif()
if(NOT "${address_of_spifns_stream_chip_select}" STREQUAL "${address_of_spifns_chip_select}")
  list(APPEND problems "spifns_stream_chip_select (${address_of_spifns_stream_chip_select}) is not spifns_chip_select (${address_of_spifns_chip_select})")
endif()
set(distinct ${addresses})
list(REMOVE_DUPLICATES distinct)
list(LENGTH addresses all_count)
list(LENGTH distinct distinct_count)
if(NOT all_count EQUAL distinct_count)
  list(APPEND problems "two exports other than the chip-select pair share an address")
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "symbol table of ${LIBRARY}:\n  ${text}\n\nnm output:\n${dump}")
endif()
message(STATUS "liblodera exports the 28 spifns_ names and nothing else")
