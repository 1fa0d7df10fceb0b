/* A host program in plain C that uses lodera.dll as existing hosts do: it
 * loads the DLL with LoadLibrary, resolves every export by name with
 * GetProcAddress and drives the emulated adapters of the Tovik driver:
 * discovery, selection, a write and its read-back, a dump of all 65,536 words,
 * HVCMD, the processor state and the error paths (faults injected through the
 * emulated driver's control device). Exit code 0 when every check held. */
#include <windows.h>
/* windows.h first: SetupAPI builds on its types. */
#include <setupapi.h>

#include <stdio.h>
#include <string.h>

#include "control.h"
#include "lodera/spifns.h"

/* The three emulated adapters (emulator/wdm/tovikemu.reg), in discovery order. */
#define ID_PORT0 0x00C0FFEEu /* firmware 2.00 */
#define ID_PORT1 0x00001234u /* firmware 1.05 */
#define ID_PORT2 0x00000007u /* firmware 1.04; an id below 32 is replaced by the port number */

static int failures = 0;

/* A failed check is counted and printed but does not stop the run, so later checks still execute
   and main turns the count into the exit code. The do/while wrapper makes the macro a single
   statement, usable as the body of a loop without braces. */
#define CHECK(cond)                                            \
  do {                                                         \
    if (!(cond)) {                                             \
      ++failures;                                              \
      printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond); \
    }                                                          \
  } while (0)

/* GetProcAddress returns an untyped address, so these types alone tell the compiler how to call
   each export. SPIFNS_CALL must stay in each of them: a wrong calling convention or argument list
   would compile and then fail at run time. */
typedef int(SPIFNS_CALL* init_fn)(void);
typedef void(SPIFNS_CALL* void_fn)(void);
typedef int(SPIFNS_CALL* stream_init_fn)(int*);
typedef void(SPIFNS_CALL* stream_close_fn)(int);
typedef void(SPIFNS_CALL* getvarlist_fn)(const SpiVarInfo**, int*);
typedef const char*(SPIFNS_CALL* stream_getvar_fn)(int, const char*);
typedef int(SPIFNS_CALL* stream_sequence_fn)(int, SpiAction*, int);
typedef int(SPIFNS_CALL* stream_hvcmd_init_fn)(int, unsigned short, unsigned short);
typedef int(SPIFNS_CALL* stream_hvcmd_cmd_fn)(int, unsigned short*, unsigned short, int);
typedef spifns_xap_state(SPIFNS_CALL* stream_xap_fn)(int);
typedef const char*(SPIFNS_CALL* stream_command_fn)(int, const char*);
typedef void(SPIFNS_CALL* enumerate_fn)(spifns_enumerate_ports_callback, void*);
typedef int(SPIFNS_CALL* device_id_fn)(int, char*, int);
typedef int(SPIFNS_CALL* last_error32_fn)(unsigned int*, const char**);

/* Filled by main once the DLL is loaded and null before that. The test functions call through it
   without checking, which holds because main returns early when a lookup failed. */
static struct {
  init_fn get_version;
  init_fn count_streams;
  stream_init_fn stream_init;
  stream_close_fn stream_close;
  getvarlist_fn getvarlist;
  stream_getvar_fn stream_getvar;
  stream_sequence_fn stream_sequence;
  stream_hvcmd_init_fn stream_hvcmd_init;
  stream_hvcmd_cmd_fn stream_hvcmd_cmd;
  stream_xap_fn stream_xap_stopped;
  stream_command_fn stream_command;
  enumerate_fn enumerate_ports;
  device_id_fn stream_get_device_id;
  last_error32_fn get_last_error32;
  void_fn clear_last_error;
} api;

/* The names whose presence is checked. The list is wider than the api table, so an export that
   this program does not call is still missed when it disappears. */
static const char* const kExports[] = {"spifns_init",
                                       "spifns_close",
                                       "spifns_stream_init",
                                       "spifns_stream_close",
                                       "spifns_count_streams",
                                       "spifns_get_version",
                                       "spifns_getvarlist",
                                       "spifns_getvar",
                                       "spifns_stream_getvar",
                                       "spifns_sequence",
                                       "spifns_stream_sequence",
                                       "spifns_hvcmd_init",
                                       "spifns_stream_hvcmd_init",
                                       "spifns_hvcmd_cmd",
                                       "spifns_stream_hvcmd_cmd",
                                       "spifns_halvane_xap_stopped",
                                       "spifns_stream_halvane_xap_stopped",
                                       "spifns_command",
                                       "spifns_stream_command",
                                       "spifns_set_debug_callback",
                                       "spifns_stream_set_debug_callback",
                                       "spifns_enumerate_ports",
                                       "spifns_stream_get_device_id",
                                       "spifns_get_last_error",
                                       "spifns_get_last_error32",
                                       "spifns_clear_last_error",
                                       "spifns_chip_select",
                                       "spifns_stream_chip_select"};

/* Prints the missing name itself, because the CHECK around the call in main would show only the
   expression kExports[i]. */
static FARPROC Resolve(HMODULE dll, const char* name) {
  FARPROC address = GetProcAddress(dll, name);
  if (address == NULL) printf("missing export %s\n", name);
  return address;
}

/* One request to the emulated driver's control device. */
static int Emu(uint32_t command, uint32_t id, uint32_t arg0, uint32_t arg1, uint32_t arg2,
               TovikEmuStats* stats) {
  /* Returns 1 when the driver accepted the request and 0 when the control device could not be
     opened or the request failed. The handle lives for this one request, and statistics go to a
     local dummy when the caller passes NULL. */
  TovikEmuRequest request;
  TovikEmuStats ignored;
  DWORD bytes = 0;
  BOOL ok;
  HANDLE control =
      CreateFileA(TOVIK_EMU_CONTROL_PATH, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (control == INVALID_HANDLE_VALUE) return 0;
  request.command = command;
  request.id = id;
  request.arg0 = arg0;
  request.arg1 = arg1;
  request.arg2 = arg2;
  ok = DeviceIoControl(control, TOVIK_EMU_CONTROL_CODE, &request, sizeof(request),
                       stats != NULL ? stats : &ignored, sizeof(TovikEmuStats), &bytes, NULL);
  CloseHandle(control);
  return ok != FALSE;
}

/* {7AC3548C-4E55-49BE-8DB1-F473F4246A58} */
static const GUID kTovikInterface = {
    0x7AC3548C, 0x4E55, 0x49BE, {0x8D, 0xB1, 0xF4, 0x73, 0xF4, 0x24, 0x6A, 0x58}};

/* `count` is both the index asked for and the result: enumeration starts at 0 and stops at the
   first index without an interface, so with three adapters index 3 fails and 3 is returned. */
static DWORD PresentInterfaces(void) {
  SP_DEVICE_INTERFACE_DATA data;
  DWORD count = 0;
  HDEVINFO list =
      SetupDiGetClassDevsA(&kTovikInterface, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) return 0;
  memset(&data, 0, sizeof(data));
  data.cbSize = sizeof(data);
  while (SetupDiEnumDeviceInterfaces(list, NULL, &kTovikInterface, count, &data)) ++count;
  SetupDiDestroyDeviceInfoList(list);
  return count;
}

/* Every adapter in its power-on state and listed; a fresh Wine session needs
 * a moment to start the driver's device instances. */
static int ResetAdapters(const uint32_t* ids, size_t count) {
  int attempt;
  size_t i;
  /* Up to 200 rounds with 100 ms between them, about 20 seconds. Resets are repeated in each
     round, so an adapter that answers late still ends up in its power-on state. */
  for (attempt = 0; attempt < 200; ++attempt) {
    int all = 1;
    /* Emu is the left operand of && so that it runs for each id even after an earlier one failed. */
    for (i = 0; i < count; ++i) all = Emu(TOVIK_EMU_RESET, ids[i], 0, 0, 0, NULL) && all;
    if (all && PresentInterfaces() == count) return 1;
    Sleep(100);
  }
  return 0;
}

/* Gives the library's code for the last failure and points `message` at its text. The separate
   32-bit value is dropped, as the checks compare only code and text. */
static int LastCode(const char** message) {
  unsigned int value = 0;
  return api.get_last_error32(&value, message);
}

static int StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* Selects an adapter by setting the SPIPORT variable in a sequence of one action. `port` may be a
   port number such as "0" or an adapter id in decimal such as "4660". Returns 0 on success and 1
   when no adapter matches. */
static int SelectPort(int stream, const char* port) {
  SpiAction action;
  memset(&action, 0, sizeof(action));
  action.type = SPIACTION_SETVAR;
  action.name = "SPIPORT";
  action.value = port;
  return api.stream_sequence(stream, &action, 1);
}

/* Runs one read or write as a sequence of its own. `length` counts 16-bit words, not bytes, and
   `data` must have room for that many. */
static int Transfer(int stream, int32_t type, uint32_t address, uint32_t length,
                    unsigned short* data) {
  SpiAction action;
  memset(&action, 0, sizeof(action));
  action.type = type;
  action.address = address;
  action.length = length;
  action.data = data;
  return api.stream_sequence(stream, &action, 1);
}

static char names[3][64];
/* Counts the callbacks, and its address also serves as the user pointer that OnPort expects back. */
static int ports_seen = 0;

static void SPIFNS_CALL OnPort(int port, const char* name, void* user) {
  /* A callback with another user pointer is not counted, so a library that fails to pass the
     pointer through shows up as a wrong port count in Discovery. */
  if (user != (void*)&ports_seen) return;
  /* The index is checked before it is used. A port outside 0 to 2 is still counted below, which
     makes the expected total of three fail. */
  if (port >= 0 && port < 3) snprintf(names[port], sizeof(names[port]), "%s", name);
  ++ports_seen;
}

/* 65,536 words take 128 KB in each array, too much to put on the stack lightly. `image` keeps what
   MemoryTraffic wrote to adapter 0, and ErrorPaths compares against it later. */
static unsigned short image[65536];
static unsigned short dump[65536];

static void Discovery(int stream) {
  char id[64];
  CHECK(SelectPort(stream, "0") == 0);
  api.enumerate_ports(OnPort, &ports_seen);
  CHECK(ports_seen == 3);
  /* The names carry the ids in decimal: 0x00C0FFEE is 12648430 and 0x1234 is 4660. The third
     adapter's id 7 is below 32, so its port number 2 appears instead. */
  CHECK(strcmp(names[0], "USB SPI (12648430)") == 0);
  CHECK(strcmp(names[1], "USB SPI (4660)") == 0);
  CHECK(strcmp(names[2], "USB SPI (2)") == 0);
  CHECK(api.stream_get_device_id(stream, id, (int)sizeof(id)) == 0);
  CHECK(strcmp(id, "tovik12648430") == 0);
  /* The adapter id selects the same adapter as its port number. */
  CHECK(SelectPort(stream, "4660") == 0);
  CHECK(api.stream_get_device_id(stream, id, (int)sizeof(id)) == 0);
  CHECK(strcmp(id, "tovik4660") == 0);
  /* Either spelling of the selection is accepted, the id as it was set or the port number 1 that
     it stands for. */
  CHECK(strcmp(api.stream_getvar(stream, "SPIPORT"), "4660") == 0 ||
        strcmp(api.stream_getvar(stream, "SPIPORT"), "1") == 0);
}

static void MemoryTraffic(int stream) {
  unsigned short words[16], back[16];
  int i;
  TovikEmuStats stats;
  SpiAction halves[2];

  CHECK(SelectPort(stream, "0") == 0);
  for (i = 0; i < 16; ++i) words[i] = (unsigned short)(0xA500 + i);
  memset(back, 0, sizeof(back));
  CHECK(Transfer(stream, SPIACTION_WRITE, 0x1000, 16, words) == 0);
  CHECK(Transfer(stream, SPIACTION_READ, 0x1000, 16, back) == 0);
  CHECK(memcmp(words, back, sizeof(words)) == 0);
  /* The peek goes through the control device and not the DLL, so it catches a write and a read
     that are wrong in the same way. The last of the 16 words lies at 0x1000 + 15 = 0x100F and
     holds 0xA500 + 15 = 0xA50F. */
  CHECK(Emu(TOVIK_EMU_PEEK, ID_PORT0, 0, 0x100F, 0, &stats) && stats.word == 0xA50F);

  /* The whole address space: written in two halves, read back in two. */
  for (i = 0; i < 65536; ++i) image[i] = (unsigned short)(i * 7 + 3);
  memset(halves, 0, sizeof(halves));
  halves[0].type = halves[1].type = SPIACTION_WRITE;
  halves[0].address = 0;
  halves[0].length = 32768;
  halves[0].data = image;
  halves[1].address = 32768;
  halves[1].length = 32768;
  halves[1].data = image + 32768;
  CHECK(api.stream_sequence(stream, halves, 2) == 0);
  /* Only type and data change; the addresses and lengths set for the write are used again. */
  halves[0].type = halves[1].type = SPIACTION_READ;
  halves[0].data = dump;
  halves[1].data = dump + 32768;
  CHECK(api.stream_sequence(stream, halves, 2) == 0);
  /* The factor 7 is odd, so modulo 65,536 each address holds a different word and a shifted or
     swapped block cannot compare equal. */
  CHECK(memcmp(image, dump, sizeof(image)) == 0);
  /* 65535 * 7 + 3 is 458748, which cut to 16 bits gives 0xFFFC. The cast is needed because the
     product is computed as an int. */
  CHECK(Emu(TOVIK_EMU_PEEK, ID_PORT0, 0, 0xFFFF, 0, &stats) &&
        stats.word == (unsigned short)(0xFFFF * 7 + 3));
}

static void ChipOperations(int stream) {
  unsigned short words[4] = {0x0001, 0x0203, 0xFFFF, 0x8000};
  const char* message = NULL;

  CHECK(SelectPort(stream, "0") == 0);
  /* Before initialisation the firmware answers 0x4101: checked, that fails. */
  CHECK(api.stream_hvcmd_cmd(stream, words, 4, 1) == 1);
  CHECK(LastCode(&message) == 517);
  CHECK(strcmp(message, "HVCMD failed on USB-SPI device") == 0);
  /* The failed command must leave the caller's words alone; the same array is the input of the
     next command. */
  CHECK(words[0] == 0x0001);
  CHECK(api.stream_hvcmd_init(stream, 0x1234, 0x0005) == 0);
  CHECK(api.stream_hvcmd_cmd(stream, words, 4, 1) == 0);
  /* The emulated chip answers with each word inverted, in place: 0x0203 becomes 0xFDFC and 0x8000
     becomes 0x7FFF. */
  CHECK(words[0] == 0xFFFE && words[1] == 0xFDFC && words[2] == 0x0000 && words[3] == 0x7FFF);

  CHECK(api.stream_xap_stopped(stream) == SPIFNS_XAP_RUNNING);
  CHECK(Emu(TOVIK_EMU_XAP, ID_PORT0, 1, 0, 0, NULL));
  CHECK(api.stream_xap_stopped(stream) == SPIFNS_XAP_STOPPED);
  CHECK(Emu(TOVIK_EMU_BAD_ECHO, ID_PORT0, 1, 0, 0, NULL));
  /* A bad echo has to be reported as a failure of its own, not taken for running or stopped. */
  CHECK(api.stream_xap_stopped(stream) == SPIFNS_XAP_FAILED);
  CHECK(LastCode(&message) == 517);
  CHECK(strcmp(message, "xap_stopped failed on USB-SPI device") == 0);

  /* Firmware 1.04 is too old for HVCMD; nothing is sent. */
  CHECK(SelectPort(stream, "2") == 0);
  CHECK(api.stream_hvcmd_init(stream, 1, 2) == 1);
  /* Code 520 and not 517 separates a refusal because of the firmware version from a command that
     the device failed. */
  CHECK(LastCode(&message) == 520);
}

/* Runs after MemoryTraffic, whose contents of adapter 0 it reads back. The read failure, the stall
   and the unplugging are each undone before the next case, so that one error cannot hide another. */
static void ErrorPaths(int stream) {
  unsigned short words[8];
  const char* message = NULL;
  char expected[1024];
  TovikEmuStats stats;
  DWORD started;

  /* Only one stream is open, so 31 is not a valid one. The empty sequence leaves the stream number
     as the thing to complain about. */
  CHECK(api.stream_sequence(31, NULL, 0) == 1);
  CHECK(LastCode(&message) == 262);
  CHECK(strcmp(message, "Invalid stream") == 0);

  CHECK(SelectPort(stream, "99") == 1);
  CHECK(LastCode(&message) == 514);
  CHECK(strcmp(message, "Couldn't find device with id (99)") == 0);

  CHECK(SelectPort(stream, "0") == 0);
  /* 0x10000 is one past the last word address, 0xFFFF. */
  CHECK(Transfer(stream, SPIACTION_READ, 0x10000, 1, words) == 1);
  CHECK(LastCode(&message) == 265);

  /* A read covering the failing address: 517 with the status word. */
  CHECK(Emu(TOVIK_EMU_FAIL_READ, ID_PORT0, 1, 0x2004, 0, NULL));
  CHECK(Transfer(stream, SPIACTION_READ, 0x2000, 8, words) == 1);
  CHECK(LastCode(&message) == 517);
  CHECK(StartsWith(message, "Read failed on USB-SPI"));
  CHECK(Emu(TOVIK_EMU_FAIL_READ, ID_PORT0, 0, 0, 0, NULL));

  /* A stalled adapter: the wait gives up after a second and the request is
   * cancelled in the driver before the library returns. */
  CHECK(Emu(TOVIK_EMU_STALL, ID_PORT0, 1, 0, 0, NULL));
  started = GetTickCount();
  CHECK(Transfer(stream, SPIACTION_READ, 0x1000, 8, words) == 1);
  /* The unsigned difference stays right when the tick counter wraps. The bound is 900 ms rather
     than 1000 because GetTickCount advances in coarse steps. */
  CHECK(GetTickCount() - started >= 900);
  CHECK(LastCode(&message) == 516);
  CHECK(strstr(message, ": Driver IO timed out") != NULL);
  CHECK(Emu(TOVIK_EMU_STATS, ID_PORT0, 0, 0, 0, &stats) && stats.cancelled == 1);
  CHECK(Emu(TOVIK_EMU_STALL, ID_PORT0, 0, 0, 0, NULL));
  CHECK(Transfer(stream, SPIACTION_READ, 0x1000, 8, words) == 0);
  /* The same stream works again without selecting the port anew. image[0x1000] is 4096 * 7 + 3 =
     0x7003. */
  CHECK(words[0] == image[0x1000]);

  /* The adapter leaves: the open fails with the system's text first. */
  CHECK(Emu(TOVIK_EMU_UNPLUG, ID_PORT0, 0, 0, 0, NULL));
  CHECK(Transfer(stream, SPIACTION_READ, 0x1000, 8, words) == 1);
  CHECK(LastCode(&message) == 515);
  /* The system's text depends on the installed language, so the expected start of the message is
     fetched at run time instead of being written out here. */
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                 ERROR_FILE_NOT_FOUND, 0x400, expected, sizeof(expected), NULL);
  strcat(expected, ": Unable to open USB driver");
  CHECK(StartsWith(message, expected));
  CHECK(Emu(TOVIK_EMU_PLUG, ID_PORT0, 0, 0, 0, NULL));
  /* Plugging the adapter back in is enough: the stream finds it again without a new selection. */
  CHECK(Transfer(stream, SPIACTION_READ, 0x1000, 8, words) == 0);
}

/* Returns 2 when the driver or the DLL is not available, 1 when a check failed and 0 otherwise, so
   a broken setup can be told from a failed test. */
int main(void) {
  HMODULE dll;
  int stream = -1;
  size_t i;
  const SpiVarInfo* vars = NULL;
  int count = 0;
  const uint32_t ids[3] = {ID_PORT0, ID_PORT1, ID_PORT2};

  /* These structures cross the DLL boundary by pointer. If this build laid them out in another
     size, the library would read the fields from the wrong places, so compilation stops instead. */
  SPIFNS_STATIC_ASSERT(sizeof(SpiAction) == 16, host_action_size);
  SPIFNS_STATIC_ASSERT(sizeof(SpiVarInfo) == 12, host_varinfo_size);

  if (!ResetAdapters(ids, 3)) {
    printf("the emulated Tovik driver is not running\n");
    return 2;
  }

  dll = LoadLibraryA("lodera.dll");
  if (dll == NULL) {
    printf("LoadLibrary(lodera.dll) failed with %lu\n", GetLastError());
    return 2;
  }
  for (i = 0; i < sizeof(kExports) / sizeof(kExports[0]); ++i)
    CHECK(Resolve(dll, kExports[i]) != NULL);
  /* Both names must lead to the same function, so the two addresses are compared. */
  CHECK(GetProcAddress(dll, "spifns_chip_select") ==
        GetProcAddress(dll, "spifns_stream_chip_select"));

  api.get_version = (init_fn)Resolve(dll, "spifns_get_version");
  api.count_streams = (init_fn)Resolve(dll, "spifns_count_streams");
  api.stream_init = (stream_init_fn)Resolve(dll, "spifns_stream_init");
  api.stream_close = (stream_close_fn)Resolve(dll, "spifns_stream_close");
  api.getvarlist = (getvarlist_fn)Resolve(dll, "spifns_getvarlist");
  api.stream_getvar = (stream_getvar_fn)Resolve(dll, "spifns_stream_getvar");
  api.stream_sequence = (stream_sequence_fn)Resolve(dll, "spifns_stream_sequence");
  api.stream_hvcmd_init = (stream_hvcmd_init_fn)Resolve(dll, "spifns_stream_hvcmd_init");
  api.stream_hvcmd_cmd = (stream_hvcmd_cmd_fn)Resolve(dll, "spifns_stream_hvcmd_cmd");
  api.stream_xap_stopped = (stream_xap_fn)Resolve(dll, "spifns_stream_halvane_xap_stopped");
  api.stream_command = (stream_command_fn)Resolve(dll, "spifns_stream_command");
  api.enumerate_ports = (enumerate_fn)Resolve(dll, "spifns_enumerate_ports");
  api.stream_get_device_id = (device_id_fn)Resolve(dll, "spifns_stream_get_device_id");
  api.get_last_error32 = (last_error32_fn)Resolve(dll, "spifns_get_last_error32");
  api.clear_last_error = (void_fn)Resolve(dll, "spifns_clear_last_error");
  /* The loop over kExports covers each name in the api table, so getting past this line means no
     pointer in it is null. */
  if (failures != 0) return 1;

  CHECK(api.get_version() == 260);
  api.getvarlist(&vars, &count);
  CHECK(count == 9 && vars != NULL);
  CHECK(api.stream_init(&stream) == 0);
  CHECK(api.count_streams() == 1);

  /* The order matters: MemoryTraffic fills adapter 0 with `image` before ErrorPaths relies on it.
     The stream is shared, and each function selects the port it needs. */
  Discovery(stream);
  MemoryTraffic(stream);
  ChipOperations(stream);
  ErrorPaths(stream);

  api.stream_close(stream);
  CHECK(api.count_streams() == 0);
  /* After this the pointers in api no longer lead to loaded code, so nothing may be called through
     them. */
  CHECK(FreeLibrary(dll));
  /* Leaves the adapters without faults or changed state for the next program that uses the same
     driver. Emu does not need the DLL, so this works after it is unloaded. */
  for (i = 0; i < 3; ++i) Emu(TOVIK_EMU_RESET, ids[i], 0, 0, 0, NULL);

  printf("%s: %d failed checks\n", failures == 0 ? "PASSED" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
