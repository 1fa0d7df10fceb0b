/* A tiny host built against an installed Lodera: it opens a stream, selects
 * the adapter on port 0, writes two words and reads them back. */
#include <lodera/spifns.h>
#include <stdio.h>

static int Fail(const char* what) {
  const char* message = NULL;
  int code = spifns_get_last_error32(NULL, &message);
  fprintf(stderr, "host: %s: error %d: %s\n", what, code, message ? message : "");
  return 1;
}

int main(void) {
  int stream = -1;
  unsigned short out[2] = {0x1234, 0xBEEF};
  unsigned short in[2] = {0, 0};
  SpiAction actions[3];

  if (spifns_get_version() != 260) return Fail("version");
  if (spifns_stream_init(&stream) != 0) return Fail("stream_init");

  actions[0].type = SPIACTION_SETVAR;
  actions[0].name = "SPIPORT";
  actions[0].value = "0";
  actions[0].data = NULL;
  actions[1].type = SPIACTION_WRITE;
  actions[1].address = 0x100;
  actions[1].length = 2;
  actions[1].data = out;
  actions[2].type = SPIACTION_READ;
  actions[2].address = 0x100;
  actions[2].length = 2;
  actions[2].data = in;
  if (spifns_stream_sequence(stream, actions, 3) != 0) return Fail("sequence");
  if (in[0] != 0x1234 || in[1] != 0xBEEF) {
    fprintf(stderr, "host: read back %04X %04X\n", in[0], in[1]);
    return 1;
  }
  spifns_stream_close(stream);
  printf("host: ok, version %d\n", spifns_get_version());
  return 0;
}
