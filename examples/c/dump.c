/* Dumps chip memory into a file of little-endian 16-bit words.
 * Usage: dump PORT ADDRESS COUNT FILE */
#include <lodera/spifns.h>
#include <stdio.h>
#include <stdlib.h>

static int report(const char* what) {
  const char* message;
  int code = spifns_get_last_error32(NULL, &message);
  const char* name = spifns_error_name(code);
  fprintf(stderr, "dump: %s: %s (%d): %s\n", what, name ? name : "?", code, message);
  return 1;
}

int main(int argc, char** argv) {
  int stream;
  int status = 0;
  unsigned long address;
  unsigned long count;
  unsigned long i;
  unsigned short* words;
  FILE* out;
  SpiAction actions[2] = {{0}, {0}};

  if (argc != 5) {
    fprintf(stderr, "usage: dump PORT ADDRESS COUNT FILE\n");
    return 2;
  }
  address = strtoul(argv[2], NULL, 0);
  count = strtoul(argv[3], NULL, 0);
  words = (unsigned short*)calloc(count ? count : 1, sizeof *words);
  if (words == NULL) return 1;
  if (spifns_stream_init(&stream) != 0) return report("opening a stream");

  /* One sequence: select the adapter, then read everything. The library
   * cuts the read into pieces and packs them into few exchanges. */
  actions[0].type = SPIACTION_SETVAR;
  actions[0].name = "SPIPORT";
  actions[0].value = argv[1];
  actions[1].type = SPIACTION_READ;
  actions[1].address = (uint32_t)address;
  actions[1].length = (uint32_t)count;
  actions[1].data = words;
  if (spifns_stream_sequence(stream, actions, 2) != 0) {
    status = report("reading");
  } else if ((out = fopen(argv[4], "wb")) == NULL) {
    perror(argv[4]);
    status = 1;
  } else {
    for (i = 0; i < count; ++i) {
      fputc(words[i] & 0xFF, out);
      fputc(words[i] >> 8, out);
    }
    if (fclose(out) != 0) {
      perror(argv[4]);
      status = 1;
    } else {
      printf("dumped %lu words from 0x%04lX into %s\n", count, address, argv[4]);
    }
  }
  spifns_stream_close(stream);
  free(words);
  return status;
}
