/*
 * The C side of bench/python_dump.py: a read of WORDS words (all 65,536 by
 * default: a whole-memory dump) through the exports, as a plain C host does
 * it, timed per read. It talks to whatever adapter discovery finds (the
 * benchmark starts tovik-emu for it).
 *
 *   bench_python_dump_c READS [WORDS]   prints one line per read: its seconds
 */
#define _POSIX_C_SOURCE 200809L
#include <lodera/spifns.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kMemoryWords = 65536, kMostPerAction = 65535 };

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
  static unsigned short words[kMemoryWords];
  SpiAction select = {0};
  SpiAction dump[2] = {{0}};
  int stream = 0;
  int reads = argc > 1 ? atoi(argv[1]) : 10;
  int count = argc > 2 ? atoi(argv[2]) : kMemoryWords;
  int actions = 1;

  if (count < 1 || count > kMemoryWords) {
    fprintf(stderr, "bench_python_dump_c: WORDS is 1 to %d\n", kMemoryWords);
    return 2;
  }
  if (spifns_stream_init(&stream) != 0) return Fail("spifns_stream_init");
  select.type = SPIACTION_SETVAR;
  select.name = "SPIPORT";
  select.value = "0";
  if (spifns_stream_sequence(stream, &select, 1) != 0) return Fail("select");
  /* One action moves at most 65,535 words; the last word of a whole dump is a
   * second one. */
  dump[0].type = SPIACTION_READ;
  dump[0].address = 0;
  dump[0].length = (unsigned)(count > kMostPerAction ? kMostPerAction : count);
  dump[0].data = words;
  if (count > kMostPerAction) {
    dump[1].type = SPIACTION_READ;
    dump[1].address = kMostPerAction;
    dump[1].length = 1;
    dump[1].data = words + kMostPerAction;
    actions = 2;
  }

  /* The first read also sends the command bits; it is not counted. */
  if (spifns_stream_sequence(stream, dump, actions) != 0) return Fail("read");
  for (int i = 0; i < reads; ++i) {
    double start = Now();
    if (spifns_stream_sequence(stream, dump, actions) != 0) return Fail("read");
    printf("%.9f\n", Now() - start);
  }
  spifns_stream_close(stream);
  return 0;
}
