/* The reference's first host: select port 0, read four words at 0x1000 in
 * one sequence, print them. Usage: first_host */
#include <lodera/spifns.h>
#include <stdio.h>

int main(void) {
  int stream;
  unsigned short words[4];
  SpiAction actions[2] = {{0}};
  actions[0].type = SPIACTION_SETVAR;
  actions[0].name = "SPIPORT";
  actions[0].value = "0";
  actions[1].type = SPIACTION_READ;
  actions[1].address = 0x1000;
  actions[1].length = 4;
  actions[1].data = words;
  if (spifns_stream_init(&stream) != 0 || spifns_stream_sequence(stream, actions, 2) != 0) {
    const char* message;
    int code = spifns_get_last_error32(NULL, &message); /* before closing, which clears it */
    fprintf(stderr, "first_host: %s: %s\n", spifns_error_name(code), message);
    spifns_stream_close(stream);
    return 1;
  }
  printf("%04x %04x %04x %04x\n", words[0], words[1], words[2], words[3]);
  spifns_stream_close(stream);
  return 0;
}
