# Reads lodera.dll's export table with objdump and fails on any difference
# from the interface hosts link against: exactly the 28 spifns_ names,
# undecorated, spifns_stream_chip_select at the address of
# spifns_chip_select and every other name at an address of its own.
# Also checks that the module needs no compiler runtime DLL and imports the
# trace library.
#
#   cmake -DOBJDUMP=... -DDLL=.../lodera.dll -P check_exports.cmake
#   cmake -DOBJDUMP=... -DDLL=.../ostrane.dll -DIMPORTS_ONLY=ON -P check_exports.cmake
# (the second form checks only that the module needs no runtime DLL)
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

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(section "")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Export Address Table -- Ordinal Base")
    set(section addresses)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line STREQUAL "")
    set(section "")
  elseif(section STREQUAL "addresses" AND line MATCHES "^\t\\[ *([0-9]+)\\] \\+base\\[ *[0-9]+\\] +([0-9a-f]+) ")
    set(rva_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    list(APPEND slots ${CMAKE_MATCH_1})
  elseif(section STREQUAL "names" AND line MATCHES "^\t\\[ *([0-9]+)\\] (.+)$")
    set(name "${CMAKE_MATCH_2}")
    list(APPEND names "${name}")
    set(address_of_${name} "${rva_${CMAKE_MATCH_1}}")
  endif()
  if(line MATCHES "^\tDLL Name: (.+)$")
    list(APPEND imports "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(problems "")
if(IMPORTS_ONLY)
  foreach(import IN LISTS imports)
    if(import MATCHES "^lib")
      list(APPEND problems "imports the runtime DLL ${import}")
    endif()
  endforeach()
  list(JOIN imports ", " imports_text)
  if(NOT problems STREQUAL "")
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "imports of ${DLL}:\n  ${text}")
  endif()
  message(STATUS "imports: ${imports_text}")
  return()
endif()
list(LENGTH names count)
if(NOT count EQUAL 28)
  list(APPEND problems "${count} names exported instead of 28")
endif()
list(LENGTH slots slot_count)
if(NOT slot_count EQUAL 28)
  list(APPEND problems "${slot_count} entries in the export address table instead of 28")
endif()
foreach(name IN LISTS names)
  if(NOT name IN_LIST expected)
    list(APPEND problems "unexpected export '${name}'")
  endif()
endforeach()
foreach(name IN LISTS expected)
  if(NOT name IN_LIST names)
    list(APPEND problems "missing export '${name}'")
  endif()
endforeach()

if(problems STREQUAL "")
  if(NOT address_of_spifns_chip_select STREQUAL address_of_spifns_stream_chip_select)
    list(APPEND problems "spifns_stream_chip_select is not the function spifns_chip_select")
  endif()
  set(seen "")
  foreach(name IN LISTS expected)
    if(name STREQUAL "spifns_stream_chip_select")
      continue()
    endif()
    if(address_of_${name} IN_LIST seen)
      list(APPEND problems "${name} shares its address ${address_of_${name}} with another export")
    endif()
    list(APPEND seen ${address_of_${name}})
  endforeach()
endif()

foreach(import IN LISTS imports)
  if(import MATCHES "^lib")
    list(APPEND problems "imports the runtime DLL ${import}")
  endif()
endforeach()
list(JOIN imports ", " imports_text)
if(NOT "ostrane.dll" IN_LIST imports)
  list(APPEND problems "does not import ostrane.dll (imports: ${imports_text})")
endif()

if(NOT problems STREQUAL "")
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "export table of ${DLL}:\n  ${text}")
endif()
message(STATUS "28 exports, undecorated, spifns_stream_chip_select = spifns_chip_select; imports: ${imports_text}")
