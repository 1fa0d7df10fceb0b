/*
 * The C side of bench/python_dump.py: a whole-memory dump (65,536 words)
 * through the exports, as a plain C host does it, timed per dump. It talks to
 * whatever adapter discovery finds (the benchmark starts tovik-emu for it).
 *
 *   bench_python_dump_c DUMPS     prints one line per dump: its seconds
 */
#define _POSIX_C_SOURCE 200809L
#include <lodera/spifns.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kWords = 65536 };

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

static int Fail(const char* what) {
  const char* message = NULL;
  int code = spifns_get_last_error32(NULL, &message);
  fprintf(stderr, "bench_python_dump_c: %s: error %d: %s\n", what, code, message);
  return 1;
}

int main(int argc, char** argv) {
  static unsigned short words[kWords];
  SpiAction select = {0};
  SpiAction dump[2] = {{0}};
  int stream = 0;
  int dumps = argc > 1 ? atoi(argv[1]) : 10;

  if (spifns_stream_init(&stream) != 0) return Fail("spifns_stream_init");
  select.type = SPIACTION_SETVAR;
  select.name = "SPIPORT";
  select.value = "0";
  if (spifns_stream_sequence(stream, &select, 1) != 0) return Fail("select");
  /* One action moves at most 65,535 words; the last word is a second one. */
  dump[0].type = SPIACTION_READ;
  dump[0].address = 0;
  dump[0].length = kWords - 1;
  dump[0].data = words;
  dump[1].type = SPIACTION_READ;
  dump[1].address = kWords - 1;
  dump[1].length = 1;
  dump[1].data = words + kWords - 1;

  /* The first dump also sends the command bits; it is not counted. */
  if (spifns_stream_sequence(stream, dump, 2) != 0) return Fail("dump");
  for (int i = 0; i < dumps; ++i) {
    double start = Now();
    if (spifns_stream_sequence(stream, dump, 2) != 0) return Fail("dump");
    printf("%.9f\n", Now() - start);
  }
  spifns_stream_close(stream);
  return 0;
}
