/* Writes an image of little-endian 16-bit words into chip memory and reads
 * it back to verify it. Usage: write_verify PORT ADDRESS FILE */
#include <lodera/spifns.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_WORDS 65536

/* Returns 1 so that callers can use it directly as the exit status. The error name may be null, in
   which case "?" is printed. */
static int report(const char* what) {
  const char* message;
  unsigned int value;
  int code = spifns_get_last_error32(&value, &message);
  const char* name = spifns_error_name(code);
  fprintf(stderr, "write_verify: %s: %s (%d, value 0x%X): %s\n", what, name ? name : "?", code,
          value, message);
  return 1;
}

int main(int argc, char** argv) {
  static unsigned short image[MAX_WORDS];
  static unsigned short readback[MAX_WORDS];
  unsigned long address;
  unsigned long count = 0;
  unsigned long i;
  int low;
  int high;
  int stream;
  int status = 0;
  FILE* in;
  SpiAction actions[3];

  memset(actions, 0, sizeof actions);
  if (argc != 4) {
    fprintf(stderr, "usage: write_verify PORT ADDRESS FILE\n");
    return 2;
  }
  address = strtoul(argv[2], NULL, 0);
  if ((in = fopen(argv[3], "rb")) == NULL) {
    perror(argv[3]);
    return 1;
  }
  while (count < MAX_WORDS && (low = fgetc(in)) != EOF && (high = fgetc(in)) != EOF) {
    image[count++] = (unsigned short)(low | (high << 8));
  }
  fclose(in);

  if (spifns_stream_init(&stream) != 0) return report("opening a stream");
  actions[0].type = SPIACTION_SETVAR;
  actions[0].name = "SPIPORT";
  actions[0].value = argv[1];
  actions[1].type = SPIACTION_WRITE;
  actions[1].address = (uint32_t)address;
  actions[1].length = (uint32_t)count;
  actions[1].data = image;
  actions[2].type = SPIACTION_READ;
  actions[2].address = (uint32_t)address;
  actions[2].length = (uint32_t)count;
  actions[2].data = readback;
  /* Write and read-back in one sequence: they share exchanges. */
  if (spifns_stream_sequence(stream, actions, 3) != 0) {
    status = report("writing");
  } else {
    for (i = 0; i < count; ++i) {
      if (readback[i] != image[i]) {
        printf("mismatch at 0x%04lX: wrote %04X, read %04X\n", address + i, image[i], readback[i]);
        status = 1;
        break;
      }
    }
    if (status == 0) printf("wrote %lu words at 0x%04lX and verified them\n", count, address);
  }
  spifns_stream_close(stream);
  return status;
}
