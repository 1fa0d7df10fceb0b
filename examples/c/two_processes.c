/* Two processes sharing one adapter: this program starts a copy of itself,
 * and both write and verify their own block of chip memory ROUNDS times at
 * once. The library serialises every exchange with the adapter between them;
 * neither has to lock anything. Usage: two_processes PORT ROUNDS */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200112L
#endif
#include <lodera/spifns.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <process.h>
#else
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#define BLOCK 256

/* Writes and reads back this process's block; the number of mismatches, or
 * -1 when a call failed. */
static int run(const char* port, int role, int rounds) {
  unsigned short out[BLOCK];
  unsigned short in[BLOCK];
  SpiAction actions[3];
  int stream;
  int round;
  int i;
  int bad = 0;
  if (spifns_stream_init(&stream) != 0) return -1;
  for (round = 0; round < rounds && bad == 0; ++round) {
    for (i = 0; i < BLOCK; ++i) out[i] = (unsigned short)((role << 12) ^ (round << 8) ^ i);
    memset(actions, 0, sizeof actions);
    actions[0].type = SPIACTION_SETVAR;
    actions[0].name = "SPIPORT";
    actions[0].value = port;
    actions[1].type = SPIACTION_WRITE;
    actions[1].address = (uint32_t)(0x5000 + role * BLOCK);
    actions[1].length = BLOCK;
    actions[1].data = out;
    actions[2].type = SPIACTION_READ;
    actions[2].address = actions[1].address;
    actions[2].length = BLOCK;
    actions[2].data = in;
    if (spifns_stream_sequence(stream, actions, 3) != 0) {
      const char* message;
      spifns_get_last_error32(NULL, &message);
      fprintf(stderr, "two_processes: process %d: %s\n", role, message);
      bad = -1;
      break;
    }
    for (i = 0; i < BLOCK; ++i) bad += in[i] != out[i];
  }
  spifns_stream_close(stream);
  return bad;
}

int main(int argc, char** argv) {
  int rounds;
  int mine;
  int other_status;
  if (argc == 4 && strcmp(argv[3], "child") == 0) {
    return run(argv[1], 1, atoi(argv[2])) == 0 ? 0 : 1;
  }
  if (argc != 3) {
    fprintf(stderr, "usage: two_processes PORT ROUNDS\n");
    return 2;
  }
  rounds = atoi(argv[2]);
  {
#if defined(_WIN32)
    intptr_t child = _spawnl(_P_NOWAIT, argv[0], argv[0], argv[1], argv[2], "child", NULL);
    int code = 1;
    if (child == -1) {
      perror("two_processes: starting the second process");
      return 1;
    }
    mine = run(argv[1], 0, rounds);
    _cwait(&code, child, 0);
    other_status = code;
#else
    pid_t child = fork();
    int code = 1;
    if (child < 0) {
      perror("two_processes: starting the second process");
      return 1;
    }
    if (child == 0) {
      execl(argv[0], argv[0], argv[1], argv[2], "child", (char*)NULL);
      _exit(127);
    }
    mine = run(argv[1], 0, rounds);
    waitpid(child, &code, 0);
    other_status = WIFEXITED(code) ? WEXITSTATUS(code) : 1;
#endif
  }
  printf("process 0: %s\n", mine == 0 ? "all blocks verified" : "failed");
  printf("process 1: %s\n", other_status == 0 ? "all blocks verified" : "failed");
  return mine == 0 && other_status == 0 ? 0 : 1;
}
