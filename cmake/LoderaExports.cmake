# The names the library exports, and nothing else: the interface that hosts
# link against. The checks of liblodera.so's symbol table and lodera.dll's
# export table compare against this list.
set(LODERA_EXPORTS
  spifns_chip_select spifns_clear_last_error spifns_close spifns_command
  spifns_count_streams spifns_enumerate_ports spifns_get_last_error
  spifns_get_last_error32 spifns_get_version spifns_getvar spifns_getvarlist
  spifns_halvane_xap_stopped spifns_hvcmd_cmd spifns_hvcmd_init spifns_init
  spifns_sequence spifns_set_debug_callback spifns_stream_chip_select
  spifns_stream_close spifns_stream_command spifns_stream_get_device_id
  spifns_stream_getvar spifns_stream_halvane_xap_stopped
  spifns_stream_hvcmd_cmd spifns_stream_hvcmd_init spifns_stream_init
  spifns_stream_sequence spifns_stream_set_debug_callback)

# lodera_compare_exports(NAMES_VAR PROBLEMS_VAR)
# Appends to the list PROBLEMS_VAR every way in which the exported names in
# the list NAMES_VAR differ from LODERA_EXPORTS: a name unexpected or missing,
# other than 28 names, and, once the names are right, spifns_stream_chip_select
# at another address than spifns_chip_select or two other names at one
# address. The caller has set address_of_NAME for every name it read.
function(lodera_compare_exports names_var problems_var)
  set(found "")
  foreach(name IN LISTS ${names_var})
    if(NOT name IN_LIST LODERA_EXPORTS)
      list(APPEND found "unexpected export '${name}'")
    endif()
  endforeach()
  foreach(name IN LISTS LODERA_EXPORTS)
    if(NOT name IN_LIST ${names_var})
      list(APPEND found "missing export '${name}'")
    endif()
  endforeach()
  list(LENGTH ${names_var} count)
  if(NOT count EQUAL 28)
    list(APPEND found "${count} names exported instead of 28")
  endif()
  if(found STREQUAL "")
    if(NOT "${address_of_spifns_stream_chip_select}" STREQUAL "${address_of_spifns_chip_select}")
      list(APPEND found "spifns_stream_chip_select (${address_of_spifns_stream_chip_select}) is not the function spifns_chip_select (${address_of_spifns_chip_select})")
    endif()
    set(seen "")
    foreach(name IN LISTS LODERA_EXPORTS)
      if(name STREQUAL "spifns_stream_chip_select")
        continue()
      endif()
      if(address_of_${name} IN_LIST seen)
        list(APPEND found "${name} shares its address ${address_of_${name}} with another export")
      endif()
      list(APPEND seen ${address_of_${name}})
    endforeach()
  endif()
  set(all ${${problems_var}})
  list(APPEND all ${found})
  set(${problems_var} "${all}" PARENT_SCOPE)
endfunction()
