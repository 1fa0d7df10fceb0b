// The private control interface of the emulated Tovik driver: a device
// "\\.\TovikEmuControl" next to the adapters, taking one request with control
// code kTovikEmuControl per operation on an adapter named by its id. Tests
// use it for the fault injections that tovik-emu offers on POSIX. Shared by
// the driver (C++, freestanding) and the test programs (C and C++).
#ifndef TOVIK_EMU_WDM_CONTROL_H
#define TOVIK_EMU_WDM_CONTROL_H

#include <stdint.h>

#define TOVIK_EMU_CONTROL_PATH "\\\\.\\TovikEmuControl"
/* Device type 0x22, function 0x801, buffered, any access. */
#define TOVIK_EMU_CONTROL_CODE 0x00222004u

enum TovikEmuCommand {
  TOVIK_EMU_RESET = 1,      /* power-on state; arg0 = firmware version, 0 keeps it */
  TOVIK_EMU_FAIL_READ = 2,  /* arg0 on/off, arg1 the word address */
  TOVIK_EMU_BAD_ECHO = 3,   /* arg0 on/off */
  TOVIK_EMU_XAP = 4,        /* arg0 stopped, arg1 the SPIMUL device */
  TOVIK_EMU_STALL = 5,      /* arg0 on/off: requests stay pending until cancelled */
  TOVIK_EMU_UNPLUG = 6,     /* the adapter leaves: opens and requests fail */
  TOVIK_EMU_PLUG = 7,       /* the adapter comes back (also after DFU) */
  TOVIK_EMU_STATS = 8,      /* answers TovikEmuStats */
  TOVIK_EMU_PEEK = 9,       /* arg0 device, arg1 address: answers the word in stats.word */
  TOVIK_EMU_POKE = 10,      /* arg0 device, arg1 address, arg2 the word */
  TOVIK_EMU_LAST = 11,      /* answers TovikEmuLastRequest: the last request answered */
  TOVIK_EMU_CONFIGURE = 12, /* power-on state with arg0 the id and arg1 the firmware version */
  TOVIK_EMU_STATE = 13,     /* answers TovikEmuState */
  TOVIK_EMU_LOG = 14        /* answers the TovikEmuLogRecord numbered arg0, or the oldest kept
                               after it; fails when no such exchange happened yet */
};

/* Or'ed into a command: `id` names the adapter by its place (0, 1, ...) among
 * the driver's device instances instead of by its id. */
#define TOVIK_EMU_BY_SLOT 0x100u

typedef struct TovikEmuRequest {
  uint32_t command;
  uint32_t id; /* the adapter's id */
  uint32_t arg0;
  uint32_t arg1;
  uint32_t arg2;
} TovikEmuRequest;

typedef struct TovikEmuStats {
  uint32_t exchanges; /* requests answered by the firmware */
  uint32_t opens;     /* opens accepted */
  uint32_t refused;   /* opens refused because the adapter was in use or gone */
  uint32_t cancelled; /* pending requests cancelled */
  uint32_t failures;  /* answers carrying a failure code */
  uint32_t word;      /* TOVIK_EMU_PEEK */
  uint32_t firmware;
  uint32_t in_dfu;
} TovikEmuStats;

/* What the last request to the firmware carried, as the driver received it. */
typedef struct TovikEmuLastRequest {
  uint32_t input_size;  /* bytes of the request (header included) */
  uint32_t output_size; /* reply bytes the caller made room for */
  uint8_t bytes[64];    /* the request's first bytes */
} TovikEmuLastRequest;

/* The firmware's settings, as tovik-emu's "state" reports them. */
typedef struct TovikEmuState {
  uint32_t id;
  uint32_t firmware;
  uint32_t delay;
  uint32_t mode; /* 0 SPI, 1 JTAG */
  uint32_t spimul;
  uint32_t read_bits;
  uint32_t write_bits;
  uint32_t hvcmd_ready;
  uint32_t hvcmd_values[2];
  uint32_t in_dfu;
  uint32_t plugged;
} TovikEmuState;

/* One exchange as the firmware saw it: the request (header included) and the
 * reply bytes it wrote. Records are numbered from 0 in the order of the
 * exchanges; the driver keeps the latest TOVIK_EMU_LOG_SIZE. */
#define TOVIK_EMU_LOG_SIZE 256
typedef struct TovikEmuLogRecord {
  uint32_t sequence;
  uint32_t input_size;
  uint32_t reply_size;
  uint8_t input[1032];
  uint8_t reply[1028];
} TovikEmuLogRecord;

#endif
