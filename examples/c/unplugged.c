/* Reads one word every INTERVAL milliseconds, ROUNDS times, and survives the
 * adapter being unplugged: a failed exchange says whether the adapter is
 * gone, and the stream is opened anew until the adapter is back (the library
 * finds adapters only when the first stream of the process opens).
 * Usage: unplugged PORT ROUNDS INTERVAL */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200112L
#endif
#include <lodera/spifns.h>
#include <stdio.h>
#include <stdlib.h>
#if defined(_WIN32)
#include <windows.h>
static void pause_ms(int ms) {
  Sleep((DWORD)ms);
}
#else
#include <time.h>
#include <string.h>
static void pause_ms(int ms) {
  struct timespec wait;
  wait.tv_sec = ms / 1000;
  wait.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&wait, NULL);
}
#endif

/* Opens a stream on PORT; -1 when the adapter is not there, saying why when
 * `say_why` is set. */
static int open_port(const char* port, int say_why) {
  int stream;
  SpiAction select;
  memset(&select, 0, sizeof select);
  if (spifns_stream_init(&stream) != 0) return -1;
  select.type = SPIACTION_SETVAR;
  select.name = "SPIPORT";
  select.value = port;
  if (spifns_stream_sequence(stream, &select, 1) != 0) {
    if (say_why) {
      /* Before the close: closing clears the thread's last error. */
      const char* message;
      int code = spifns_get_last_error32(NULL, &message);
      printf("no adapter on port %s: %s: %s\n", port, spifns_error_name(code), message);
    }
    spifns_stream_close(stream);
    return -1;
  }
  return stream;
}

int main(int argc, char** argv) {
  int stream;
  int rounds;
  int interval;
  int round;
  int connected = 1;

  if (argc != 4) {
    fprintf(stderr, "usage: unplugged PORT ROUNDS INTERVAL\n");
    return 2;
  }
  rounds = atoi(argv[2]);
  interval = atoi(argv[3]);
  stream = open_port(argv[1], 1);
  if (stream < 0) return 2;
  for (round = 0; round < rounds; ++round) {
    if (stream < 0) {
      stream = open_port(argv[1], 0);
    }
    if (stream >= 0) {
      unsigned short word;
      SpiAction read;
      memset(&read, 0, sizeof read);
      read.type = SPIACTION_READ;
      read.address = 0;
      read.length = 1;
      read.data = &word;
      if (spifns_stream_sequence(stream, &read, 1) == 0) {
        if (!connected) printf("adapter back\n");
        printf("read 0x%04X\n", word);
        connected = 1;
      } else {
        int code = spifns_get_last_error32(NULL, NULL);
        /* 515: the driver cannot be opened (unplugged); 516: an exchange
         * failed (unplugged in the middle of one, or a driver fault). */
        if (code == SPIFNS_ERR_DRIVER_OPEN || code == SPIFNS_ERR_DRIVER_IO) {
          if (connected) printf("adapter gone (%s)\n", spifns_error_name(code));
          connected = 0;
          spifns_stream_close(stream);
          stream = -1;
        } else {
          printf("read failed: %s\n", spifns_error_name(code));
          break;
        }
      }
    }
    fflush(stdout);
    pause_ms(interval);
  }
  if (stream >= 0) spifns_stream_close(stream);
  return connected ? 0 : 1;
}
