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
