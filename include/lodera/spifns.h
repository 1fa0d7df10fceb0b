/*
 * Lodera: host interface to the SPI port of a Halvane chip through a Tovik
 * USB-to-SPI adapter.
 *
 * Every function returns on the calling thread. Functions returning int give
 * 0 for success and 1 for failure; the cause is then the calling thread's last
 * error, read with spifns_get_last_error32(). Functions taking a stream handle
 * act on a stream opened by spifns_stream_init(); the others act on the legacy
 * stream opened by spifns_init().
 *
 * This header compiles as C99 and as C++.
 */
#ifndef LODERA_SPIFNS_H
#define LODERA_SPIFNS_H

#include <stdint.h>

#if defined(_WIN32)
#define SPIFNS_CALL __cdecl
#else
#define SPIFNS_CALL
#endif

#if defined(LODERA_BUILDING_LIBRARY)
#if defined(_WIN32)
#define SPIFNS_API
#else
#define SPIFNS_API __attribute__((visibility("default")))
#endif
#else
#define SPIFNS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of the processor-state query. */
typedef enum spifns_xap_state {
  SPIFNS_XAP_FAILED = -1, /* no valid answer from the adapter */
  SPIFNS_XAP_RUNNING = 0,
  SPIFNS_XAP_STOPPED = 1
} spifns_xap_state;

/* Anonymous unions are standard from C11 and C++, an extension in C99. */
#if !defined(__cplusplus) && (defined(__GNUC__) || defined(__clang__))
#define SPIFNS_ANONYMOUS __extension__
#else
#define SPIFNS_ANONYMOUS
#endif

/*
 * One entry of a sequence. A read or write moves `length` 16-bit words (host
 * byte order) between `data` and chip memory at word `address`; a set-variable
 * entry sets the variable `name` to the text `value`. On a 32-bit host the
 * record is 16 bytes; where pointers are wider the fields keep their order and
 * meaning and the record grows with them.
 */
typedef struct SpiAction {
#ifdef __cplusplus
  enum SpiActionType { Read = 0, Write = 1, SetVar = 2 };
  SpiActionType type;
#else
  int32_t type; /* SPIACTION_READ, SPIACTION_WRITE or SPIACTION_SETVAR */
#endif
  SPIFNS_ANONYMOUS union {
    uint32_t address;
    const char* name;
  };
  SPIFNS_ANONYMOUS union {
    uint32_t length;
    const char* value;
  };
  unsigned short* data;
} SpiAction;

/*
 * Kinds of sequence entry. In C++ they are SpiAction::Read, ::Write and
 * ::SetVar themselves, so that `action.type = SPIACTION_READ` compiles there too.
 */
#ifdef __cplusplus
#define SPIACTION_READ SpiAction::Read
#define SPIACTION_WRITE SpiAction::Write
#define SPIACTION_SETVAR SpiAction::SetVar
#else
#define SPIACTION_READ 0
#define SPIACTION_WRITE 1
#define SPIACTION_SETVAR 2
#endif

/* One row of the variable table returned by spifns_getvarlist(). */
typedef struct SpiVarInfo {
  const char* varname;
  const char* vardefault;
  int32_t varflags;
} SpiVarInfo;

/*
 * Layout checks for 32-bit hosts, where the records must match what hosts
 * built against earlier versions pass. C99 has no static assertion, so there a
 * negative array size stops the build instead.
 */
#if defined(__cplusplus) && (__cplusplus >= 201103L || defined(_MSC_VER))
#define SPIFNS_STATIC_ASSERT(cond, tag) static_assert(cond, #tag)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SPIFNS_STATIC_ASSERT(cond, tag) _Static_assert(cond, #tag)
#else
#define SPIFNS_STATIC_ASSERT(cond, tag) typedef char spifns_assert_##tag[(cond) ? 1 : -1]
#endif
#if UINTPTR_MAX == 0xFFFFFFFFu
SPIFNS_STATIC_ASSERT(sizeof(SpiAction) == 16, SpiAction_is_16_bytes_on_32_bit_hosts);
SPIFNS_STATIC_ASSERT(sizeof(SpiVarInfo) == 12, SpiVarInfo_is_12_bytes_on_32_bit_hosts);
#endif
SPIFNS_STATIC_ASSERT(sizeof(spifns_xap_state) == 4, spifns_xap_state_is_32_bits);
#ifdef __cplusplus
SPIFNS_STATIC_ASSERT(sizeof(SpiAction::SpiActionType) == 4, SpiActionType_is_32_bits);
#endif

/* Receives the debug texts of a stream; the return value is ignored. */
typedef int(SPIFNS_CALL* spifns_debug_callback)(const char* text, void* user);
/* The one-argument callback of the legacy spifns_set_debug_callback(). */
typedef int(SPIFNS_CALL* spifns_legacy_debug_callback)(const char* text);
/* Called once per port number by spifns_enumerate_ports(). */
typedef void(SPIFNS_CALL* spifns_enumerate_ports_callback)(int port, const char* name, void* user);

/*
 * Streams. Handles are 0 to 31, issued in rotation from 1 and skipping open
 * ones; at most 32 streams are open at once (then 261 "Too many streams").
 * On failure *stream is 2147483647. A stream closed while another thread is
 * inside a call on it lives until that call returns. Both close functions
 * clear the caller's last error (spifns_close only when there was a legacy
 * stream to close). A second spifns_init without spifns_close fails with 263
 * and opens nothing.
 */
SPIFNS_API int SPIFNS_CALL spifns_init(void);
SPIFNS_API void SPIFNS_CALL spifns_close(void);
SPIFNS_API int SPIFNS_CALL spifns_stream_init(int* stream);
SPIFNS_API void SPIFNS_CALL spifns_stream_close(int stream);
/* The number of open streams, the legacy stream included. */
SPIFNS_API int SPIFNS_CALL spifns_count_streams(void);
/* Always 260. */
SPIFNS_API int SPIFNS_CALL spifns_get_version(void);

/* The library's table of the 9 stream variables, read in place. */
SPIFNS_API void SPIFNS_CALL spifns_getvarlist(const SpiVarInfo** list, int* count);
/* Never null: "" when the stream does not exist. */
SPIFNS_API const char* SPIFNS_CALL spifns_getvar(const char* name);
SPIFNS_API const char* SPIFNS_CALL spifns_stream_getvar(int stream, const char* name);

SPIFNS_API int SPIFNS_CALL spifns_sequence(SpiAction* actions, int count);
SPIFNS_API int SPIFNS_CALL spifns_stream_sequence(int stream, SpiAction* actions, int count);

SPIFNS_API int SPIFNS_CALL spifns_hvcmd_init(unsigned short first, unsigned short second);
SPIFNS_API int SPIFNS_CALL spifns_stream_hvcmd_init(int stream, unsigned short first,
                                                    unsigned short second);
SPIFNS_API int SPIFNS_CALL spifns_hvcmd_cmd(unsigned short* words, unsigned short length,
                                            int check);
SPIFNS_API int SPIFNS_CALL spifns_stream_hvcmd_cmd(int stream, unsigned short* words,
                                                   unsigned short length, int check);

/* SPIFNS_XAP_FAILED also when the stream does not exist. */
SPIFNS_API spifns_xap_state SPIFNS_CALL spifns_halvane_xap_stopped(void);
SPIFNS_API spifns_xap_state SPIFNS_CALL spifns_stream_halvane_xap_stopped(int stream);

/* "DFU" or "SPISLOWER" (any letter case). Always returns null; failures are in the last error. */
SPIFNS_API const char* SPIFNS_CALL spifns_command(const char* command);
SPIFNS_API const char* SPIFNS_CALL spifns_stream_command(int stream, const char* command);

/* `location` holds the callback; it is read at every text and must outlive the legacy stream. */
SPIFNS_API void SPIFNS_CALL spifns_set_debug_callback(spifns_legacy_debug_callback* location);
SPIFNS_API void SPIFNS_CALL spifns_stream_set_debug_callback(int stream,
                                                             spifns_debug_callback callback,
                                                             void* user);

/* The ports of the adapters found when the first open stream was created;
 * nothing while no stream is open. The callback may open or close streams. */
SPIFNS_API void SPIFNS_CALL spifns_enumerate_ports(spifns_enumerate_ports_callback callback,
                                                   void* user);
SPIFNS_API int SPIFNS_CALL spifns_stream_get_device_id(int stream, char* buffer, int size);

SPIFNS_API int SPIFNS_CALL spifns_get_last_error(unsigned short* value, const char** message);
SPIFNS_API int SPIFNS_CALL spifns_get_last_error32(unsigned int* value, const char** message);
SPIFNS_API void SPIFNS_CALL spifns_clear_last_error(void);

/* Kept for old hosts; they do nothing. */
SPIFNS_API void SPIFNS_CALL spifns_chip_select(int which);
SPIFNS_API void SPIFNS_CALL spifns_stream_chip_select(int stream, int which);

#ifdef __cplusplus
}
#endif

#endif /* LODERA_SPIFNS_H */
