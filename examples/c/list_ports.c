/* Lists the adapters that are plugged in, with each one's id and firmware
 * version. Usage: list_ports */
#include <lodera/spifns.h>
#include <stdio.h>
#include <string.h>

#define MAX_PORTS 32

struct port_list {
  int count;
  int ports[MAX_PORTS];
};

static void SPIFNS_CALL on_port(int port, const char* name, void* user) {
  struct port_list* list = (struct port_list*)user;
  (void)name;
  if (list->count < MAX_PORTS) list->ports[list->count++] = port;
}

static int report(const char* what) {
  const char* message;
  int code = spifns_get_last_error32(NULL, &message);
  const char* name = spifns_error_name(code);
  fprintf(stderr, "list_ports: %s: %s (%d): %s\n", what, name ? name : "?", code, message);
  return 1;
}

int main(void) {
  struct port_list list;
  int stream;
  int i;
  list.count = 0;

  /* The library finds the adapters when the first stream opens. */
  if (spifns_stream_init(&stream) != 0) return report("opening a stream");
  spifns_enumerate_ports(on_port, &list);
  if (list.count == 0) printf("no adapter found\n");
  for (i = 0; i < list.count; ++i) {
    char port_text[16];
    char id[32];
    SpiAction select;
    memset(&select, 0, sizeof select);
    sprintf(port_text, "%d", list.ports[i]);
    select.type = SPIACTION_SETVAR;
    select.name = "SPIPORT";
    select.value = port_text;
    if (spifns_stream_sequence(stream, &select, 1) != 0 ||
        spifns_stream_get_device_id(stream, id, (int)sizeof id) != 0) {
      report("selecting the port");
      continue;
    }
    /* The text belongs to the stream: valid until TOVIKVERSION is read again. */
    printf("port %d: %s, firmware %s\n", list.ports[i], id,
           spifns_stream_getvar(stream, "TOVIKVERSION"));
  }
  spifns_stream_close(stream);
  return 0;
}
