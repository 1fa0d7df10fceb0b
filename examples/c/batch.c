/* One sequence of many actions: set the clock, write a block, read two
 * blocks back. The whole batch takes one exchange with the adapter per
 * piece that fits, instead of one per action. Usage: batch PORT */
#include <lodera/spifns.h>
#include <stdio.h>
#include <string.h>

static int report(const char* what) {
  const char* message;
  int code = spifns_get_last_error32(NULL, &message);
  const char* name = spifns_error_name(code);
  fprintf(stderr, "batch: %s: %s (%d): %s\n", what, name ? name : "?", code, message);
  return 1;
}

int main(int argc, char** argv) {
  unsigned short pattern[8] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888};
  unsigned short first[4];
  unsigned short second[4];
  SpiAction actions[5];
  int stream;
  int status = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: batch PORT\n");
    return 2;
  }
  /* Zeroed with memset: "= {0}" does not compile as C++, whose type field is
   * an enum. */
  memset(actions, 0, sizeof actions);
  actions[0].type = SPIACTION_SETVAR;
  actions[0].name = "SPIPORT";
  actions[0].value = argv[1];
  actions[1].type = SPIACTION_SETVAR;
  actions[1].name = "SPICLOCK";
  actions[1].value = "500";
  actions[2].type = SPIACTION_WRITE;
  actions[2].address = 0x3000;
  actions[2].length = 8;
  actions[2].data = pattern;
  actions[3].type = SPIACTION_READ;
  actions[3].address = 0x3000;
  actions[3].length = 4;
  actions[3].data = first;
  actions[4].type = SPIACTION_READ;
  actions[4].address = 0x3004;
  actions[4].length = 4;
  actions[4].data = second;

  if (spifns_stream_init(&stream) != 0) return report("opening a stream");
  if (spifns_stream_sequence(stream, actions, 5) != 0) {
    status = report("running the batch");
  } else {
    /* Each variable's text stays valid until that variable is read again. */
    printf("clock %s kHz (delay %s)\n", spifns_stream_getvar(stream, "SPICLOCK"),
           spifns_stream_getvar(stream, "SPI_DELAY"));
    printf("0x3000: %04X %04X %04X %04X\n", first[0], first[1], first[2], first[3]);
    printf("0x3004: %04X %04X %04X %04X\n", second[0], second[1], second[2], second[3]);
  }
  spifns_stream_close(stream);
  return status;
}
