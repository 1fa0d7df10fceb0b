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

/* One entry moves at most 65535 words, so a larger dump is several entries
 * of one sequence. */
#define ENTRY_WORDS 32768ul

int main(int argc, char** argv) {
  int stream;
  int status = 0;
  unsigned long address;
  unsigned long count;
  unsigned long entries;
  unsigned long i;
  unsigned short* words;
  SpiAction* actions;
  FILE* out;

  if (argc != 5) {
    fprintf(stderr, "usage: dump PORT ADDRESS COUNT FILE\n");
    return 2;
  }
  address = strtoul(argv[2], NULL, 0);
  count = strtoul(argv[3], NULL, 0);
  entries = (count + ENTRY_WORDS - 1) / ENTRY_WORDS;
  words = (unsigned short*)calloc(count ? count : 1, sizeof *words);
  actions = (SpiAction*)calloc(entries + 1, sizeof *actions);
  if (words == NULL || actions == NULL) return 1;
  if (spifns_stream_init(&stream) != 0) return report("opening a stream");

  /* One sequence: select the adapter, then read everything. The library
   * cuts the reads into pieces and packs them into few exchanges. */
  actions[0].type = SPIACTION_SETVAR;
  actions[0].name = "SPIPORT";
  actions[0].value = argv[1];
  for (i = 0; i < entries; ++i) {
    unsigned long done = i * ENTRY_WORDS;
    actions[i + 1].type = SPIACTION_READ;
    actions[i + 1].address = (uint32_t)(address + done);
    actions[i + 1].length = (uint32_t)(count - done < ENTRY_WORDS ? count - done : ENTRY_WORDS);
    actions[i + 1].data = words + done;
  }
  if (spifns_stream_sequence(stream, actions, (int)(entries + 1)) != 0) {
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
  free(actions);
  free(words);
  return status;
}
