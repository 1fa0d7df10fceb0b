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

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/LoderaExports.cmake)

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

# Both forms: a module that imports a compiler runtime DLL (libgcc_s_*,
# libstdc++-*, libwinpthread-*) cannot be loaded by a host that lacks it.
set(runtime_problems "")
foreach(import IN LISTS imports)
  if(import MATCHES "^lib")
    list(APPEND runtime_problems "imports the runtime DLL ${import}")
  endif()
endforeach()
list(JOIN imports ", " imports_text)

set(problems "")
if(IMPORTS_ONLY)
  set(problems "${runtime_problems}")
  if(NOT problems STREQUAL "")
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "imports of ${DLL}:\n  ${text}")
  endif()
  message(STATUS "imports: ${imports_text}")
  return()
endif()
list(LENGTH slots slot_count)
if(NOT slot_count EQUAL 28)
  list(APPEND problems "${slot_count} entries in the export address table instead of 28")
endif()
lodera_compare_exports(names problems)

list(APPEND problems ${runtime_problems})
if(NOT "ostrane.dll" IN_LIST imports)
  list(APPEND problems "does not import ostrane.dll (imports: ${imports_text})")
endif()

if(NOT problems STREQUAL "")
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "export table of ${DLL}:\n  ${text}")
endif()
message(STATUS "28 exports, undecorated, spifns_stream_chip_select = spifns_chip_select; imports: ${imports_text}")
