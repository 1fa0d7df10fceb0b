/* A host as a Windows developer builds it from the package alone: the
 * package's header, linked through one of its import libraries, next to the
 * DLLs copied from its bin folder. It uses no C library, only kernel32 and
 * lodera.dll, so that it also builds for the MSVC ABI without MSVC's
 * runtime. It finds the emulated adapters, writes four words to port 0 and
 * reads them back. Exit code 0 when every step worked. */
#include "lodera/spifns.h"
#include "lodera/version.h"

/* The few kernel32 functions used, declared here: the MSVC build has no
 * Windows headers. */
#define HOST_STDOUT ((unsigned long)-11)
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);

static void Say(const char* text) {
  unsigned long size = 0;
  unsigned long written = 0;
  while (text[size] != '\0') ++size;
  WriteFile(GetStdHandle(HOST_STDOUT), text, size, &written, 0);
}

static int Fail(const char* what) {
  const char* message = "";
  Say("FAILED ");
  Say(what);
  spifns_get_last_error32(0, &message);
  Say(": ");
  Say(message ? message : "");
  Say("\n");
  return 1;
}

static void SPIFNS_CALL CountPort(int port, const char* name, void* user) {
  (void)port;
  (void)name;
  ++*(int*)user;
}

static int Run(void) {
  int stream = -1;
  int ports = 0;
  int i;
  unsigned short out[4];
  unsigned short in[4];
  SpiAction actions[3];

  if (spifns_get_version() != 260) return Fail("spifns_get_version");
  /* The ports are those of the open streams' registry; a fresh Wine session
   * starts the driver's device instances a moment after the first program. */
  if (spifns_stream_init(&stream) != 0) return Fail("spifns_stream_init");
  for (i = 0; i < 100 && ports == 0; ++i) {
    if (i > 0) Sleep(100);
    spifns_enumerate_ports(CountPort, &ports);
  }
  if (ports < 1) {
    spifns_stream_close(stream);
    return Fail("no emulated adapter found");
  }
  for (i = 0; i < 4; ++i) {
    out[i] = (unsigned short)(0xA5A5u ^ (unsigned)i);
    in[i] = 0;
  }
  actions[0].type = SPIACTION_SETVAR;
  actions[0].name = "SPIPORT";
  actions[0].value = "0";
  actions[0].data = 0;
  actions[1].type = SPIACTION_WRITE;
  actions[1].address = 0x0200;
  actions[1].length = 4;
  actions[1].data = out;
  actions[2].type = SPIACTION_READ;
  actions[2].address = 0x0200;
  actions[2].length = 4;
  actions[2].data = in;
  if (spifns_stream_sequence(stream, actions, 3) != 0) {
    spifns_stream_close(stream);
    return Fail("spifns_stream_sequence");
  }
  spifns_stream_close(stream);
  for (i = 0; i < 4; ++i) {
    if (in[i] != out[i]) return Fail("the words read back differ from those written");
  }
  Say("host: lodera " LODERA_VERSION_STRING ", a write and its read-back on port 0 agree\n");
  return 0;
}

#ifdef HOST_NO_C_LIBRARY
void __cdecl HostEntry(void) {
  ExitProcess((unsigned int)Run());
}
#else
int main(void) {
  return Run();
}
#endif
