/**
 * @file spifns.h
 * @brief Lodera's C interface: the 28 exports a host calls to drive the SPI
 * port of a Halvane chip through a Tovik USB-to-SPI adapter.
 *
 * @section conventions Conventions
 *
 * - Every function runs on the calling thread and returns there; callbacks
 *   run on that thread, inside the call.
 * - Functions returning int give 0 for success and 1 for failure. The cause
 *   of a failure is the calling thread's last error (code, 32-bit value and
 *   message), read with spifns_get_last_error32(). The codes are the
 *   #spifns_error values.
 * - A successful call leaves the last error as it was: only
 *   spifns_clear_last_error(), spifns_stream_close() and spifns_close()
 *   clear it. Read it right after the call that failed.
 * - Functions named spifns_stream_... take a handle from spifns_stream_init()
 *   as their first argument. The others act on the legacy stream opened by
 *   spifns_init(). A handle that names no open stream (any value outside 0
 *   to 31, or a closed one) records #SPIFNS_ERR_INVALID_STREAM and returns
 *   the function's preset result: 1, "", a null text or
 *   #SPIFNS_XAP_FAILED.
 * - Threads: calls on different streams may overlap freely. Calls on one
 *   stream must not overlap: a host that shares a stream between threads
 *   serialises its calls on it. Every exchange with an adapter is serialised
 *   with every other thread and process of the same user by the adapter's
 *   own lock, so streams of many processes may share one adapter.
 * - Adapters are found when the first stream of the process is opened, and
 *   the list stays fixed until the last stream is closed.
 *
 * The header compiles as C89 (with the compiler's stdint.h), C99 and C++.
 * On Windows every function uses the cdecl calling convention (#SPIFNS_CALL).
 */
#ifndef LODERA_SPIFNS_H
#define LODERA_SPIFNS_H

#include <stdint.h>

/**
 * @brief The calling convention of every export and callback: cdecl on
 * Windows (the caller removes the arguments), the platform's own elsewhere.
 */
#if defined(_WIN32)
#define SPIFNS_CALL __cdecl
#else
#define SPIFNS_CALL
#endif

/** @cond INTERNAL */
#if defined(LODERA_BUILDING_LIBRARY)
#if defined(_WIN32)
#define SPIFNS_API
#else
#define SPIFNS_API __attribute__((visibility("default")))
#endif
#else
#define SPIFNS_API
#endif

/* C89 has no inline; the header's functions must still cost no export. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define SPIFNS_INLINE static inline
#elif defined(__GNUC__) || defined(__clang__)
#define SPIFNS_INLINE static __inline__
#elif defined(_MSC_VER)
#define SPIFNS_INLINE static __inline
#else
#define SPIFNS_INLINE static
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief The codes the library records as a thread's last error.
 *
 * The value field of the last error is 0 unless a code says otherwise. The
 * message reads from the cause outward: a layer that adds context appends
 * ": " and its text, keeping the code and value of the cause.
 * spifns_error_name() gives the name of a code.
 */
typedef enum spifns_error {
  /**
   * A call's arguments or the state of the stream do not allow it:
   * "Invalid variable or value" (a set-variable entry with a null name or
   * value), "SPIMUL is out of range (valid value: 0 - 16)", "HVCMD too long",
   * "Device ID unavailable when port not open", "Invalid argument: ..." (a
   * null pointer where the call needs one) or "Unexpected failure: ...".
   */
  SPIFNS_ERR_FAILED = 1,
  /** The call could not allocate what it needs: "Out of memory". */
  SPIFNS_ERR_OUT_OF_MEMORY = 257,
  /** Setting or reading SPI_DELAY or SPICLOCK, or SPISLOWER, before SPIPORT
   * selected an adapter: "Cannot Set Delays with no device selected". */
  SPIFNS_ERR_NO_DEVICE_SELECTED = 258,
  /** The adapter's shared caches are missing (TOVIKMODE before SPIPORT) or
   * could not be mapped: "Error allocating shared memory for delays" or
   * "... for cmdbits". */
  SPIFNS_ERR_SHARED_MEMORY = 260,
  /** 32 streams are open in the process already: "Too many streams". */
  SPIFNS_ERR_TOO_MANY_STREAMS = 261,
  /** The handle names no open stream, or the legacy stream is not open:
   * "Invalid stream". */
  SPIFNS_ERR_INVALID_STREAM = 262,
  /** spifns_init() while the legacy stream is open: "Legacy stream already
   * assigned". */
  SPIFNS_ERR_LEGACY_STREAM_ASSIGNED = 263,
  /** A read or write starting above 0xFFFF: "Invalid address". The value
   * is the address. (One that starts in range but runs past 0xFFFF is not
   * refused: it wraps to word 0.) */
  SPIFNS_ERR_INVALID_ADDRESS = 265,
  /** A read or write of more than 65535 words: "Read or write too long". */
  SPIFNS_ERR_TOO_LONG = 266,
  /**
   * No adapter to talk to: "Couldn't find device with id (ID)" (SPIPORT
   * names no present port or adapter id), "No USB-SPI device found" or "No
   * Tovik device found" (no adapter selected), or "Mapping file PATH syntax
   * error on line: N" with a line break after N (the port mapping file, at
   * stream creation; ": Failed to initialise with tovik map file" follows
   * the line break).
   */
  SPIFNS_ERR_NOT_FOUND = 514,
  /** The adapter's driver cannot be opened, as when the adapter was
   * unplugged: "SYSTEM TEXT: Unable to open USB driver"; or the system
   * cannot list the adapters at the first stream: "SYSTEM TEXT: Unable to
   * list the adapters". */
  SPIFNS_ERR_DRIVER_OPEN = 515,
  /**
   * An exchange with the driver failed: "SYSTEM TEXT: Driver IO failed",
   * "...: Driver IO timed out", "...: Failed to create event for driver IO" or
   * "...: Unable to obtain the adapter's mutex". When the place of the
   * adapter's lock and caches was refused, the system text is the refusal
   * (see #SPIFNS_SYSTEM_NAMESPACE_REFUSED); when the lock's holder kept it
   * (stopped, or for several time-outs), the system text names the holder
   * (see #SPIFNS_SYSTEM_LOCK_HELD).
   */
  SPIFNS_ERR_DRIVER_IO = 516,
  /**
   * The adapter answered with failure: "Read failed on USB-SPI", "HVCMD
   * failed on USB-SPI device" or "xap_stopped failed on USB-SPI device".
   * For a read the value is the chip address at which the failed piece of
   * the read starts: a read entry goes to the adapter in pieces of at most
   * 505 words from its own address, so an entry at 0x2000 that fails at
   * 0x2300 reports 0x21F9 (its second piece, 0x21F9 to 0x23F1); the failing
   * word lies in the 505 words from the value on.
   */
  SPIFNS_ERR_DEVICE_FAILED = 517,
  /** The adapter's firmware lacks the command (HVCMD needs 1.05, command
   * bits 1.09): "Unable to initialise HVCMDs, ...", "Unable to send HVCMD,
   * ..." or "Unable to set command bits, USB-SPI firmware too old". */
  SPIFNS_ERR_FIRMWARE_TOO_OLD = 520
} spifns_error;

/**
 * @brief The system error with which the POSIX library refuses the place of
 * an adapter's lock and shared caches.
 *
 * That place is the adapter's state directory, which its driver makes beside
 * the device ("DEVICE.state", owned and moded like the device), or, when the
 * driver offers none, the account's own ("/dev/shm/lodera-UID", or
 * "$LODERA_RUNTIME_DIR/lodera" when that explicit override is set). It is
 * refused when it is a link, unlike its device, not the user's own or open
 * to others. The refusal is never a last-error code itself: it is the system
 * cause whose text ("The state directory PATH ...", "The directory PATH for
 * the adapters' locks and caches ..." or "The runtime directory PATH
 * (LODERA_RUNTIME_DIR) ...", naming the owner found and the way out) begins
 * the message of the #SPIFNS_ERR_DRIVER_IO that follows ("...: Unable to
 * obtain the adapter's mutex"). No errno has this value.
 */
#define SPIFNS_SYSTEM_NAMESPACE_REFUSED 0x10000001

/**
 * @brief The system error with which the POSIX library stops waiting for an
 * adapter's lock whose holder does not let it go.
 *
 * A wait goes on while the lock changes hands; it ends when one holder has
 * kept it for five exchange time-outs, or has been stopped (Ctrl-Z, a
 * debugger) for one. The system text ("The lock PATH is held by process PID,
 * which is stopped; ..." or "The lock PATH has been held by process PID for
 * N ms ...") begins the message of the #SPIFNS_ERR_DRIVER_IO that follows
 * ("...: Unable to obtain the adapter's mutex"). No errno has this value.
 */
#define SPIFNS_SYSTEM_LOCK_HELD 0x10000003

/**
 * @brief The name of a last-error code, such as "SPIFNS_ERR_INVALID_STREAM".
 *
 * Defined in this header, so it is not one of the library's exports.
 *
 * @param code A code from spifns_get_last_error32().
 * @return A static text, or a null pointer for 0 and for any code that is
 *         not a #spifns_error value.
 */
SPIFNS_INLINE const char* spifns_error_name(int code) {
  switch (code) {
    case SPIFNS_ERR_FAILED:
      return "SPIFNS_ERR_FAILED";
    case SPIFNS_ERR_OUT_OF_MEMORY:
      return "SPIFNS_ERR_OUT_OF_MEMORY";
    case SPIFNS_ERR_NO_DEVICE_SELECTED:
      return "SPIFNS_ERR_NO_DEVICE_SELECTED";
    case SPIFNS_ERR_SHARED_MEMORY:
      return "SPIFNS_ERR_SHARED_MEMORY";
    case SPIFNS_ERR_TOO_MANY_STREAMS:
      return "SPIFNS_ERR_TOO_MANY_STREAMS";
    case SPIFNS_ERR_INVALID_STREAM:
      return "SPIFNS_ERR_INVALID_STREAM";
    case SPIFNS_ERR_LEGACY_STREAM_ASSIGNED:
      return "SPIFNS_ERR_LEGACY_STREAM_ASSIGNED";
    case SPIFNS_ERR_INVALID_ADDRESS:
      return "SPIFNS_ERR_INVALID_ADDRESS";
    case SPIFNS_ERR_TOO_LONG:
      return "SPIFNS_ERR_TOO_LONG";
    case SPIFNS_ERR_NOT_FOUND:
      return "SPIFNS_ERR_NOT_FOUND";
    case SPIFNS_ERR_DRIVER_OPEN:
      return "SPIFNS_ERR_DRIVER_OPEN";
    case SPIFNS_ERR_DRIVER_IO:
      return "SPIFNS_ERR_DRIVER_IO";
    case SPIFNS_ERR_DEVICE_FAILED:
      return "SPIFNS_ERR_DEVICE_FAILED";
    case SPIFNS_ERR_FIRMWARE_TOO_OLD:
      return "SPIFNS_ERR_FIRMWARE_TOO_OLD";
    default:
      return 0;
  }
}

/** @brief The answer of spifns_stream_halvane_xap_stopped(). */
typedef enum spifns_xap_state {
  SPIFNS_XAP_FAILED = -1, /**< No valid answer; the last error says why. */
  SPIFNS_XAP_RUNNING = 0, /**< The XAP processor runs. */
  SPIFNS_XAP_STOPPED = 1  /**< The XAP processor is stopped. */
} spifns_xap_state;

/**
 * @defgroup lodera_constants Numbers of the interface
 * @brief The interface's fixed numbers, for hosts and bindings to take from
 * here instead of writing their own copies.
 * @{
 */

/** @brief The interface version that spifns_get_version() answers. */
#define SPIFNS_INTERFACE_VERSION 260

/**
 * @brief The handle spifns_stream_init() writes on failure. It names no
 * stream, so every call with it records #SPIFNS_ERR_INVALID_STREAM; a binding
 * may use it for a stream it has closed.
 */
#define SPIFNS_NO_STREAM 2147483647

/** @brief The most streams open at once in a process (handles 0 to 31), the
 * legacy stream included. */
#define SPIFNS_MAX_STREAMS 32

/**
 * @brief The smallest adapter id, and one more than the highest port number.
 *
 * SPIPORT values below it are port numbers, from it on adapter ids. A port
 * whose adapter did not report its id is described with its port number,
 * "USB SPI (N)" with N below this, which is therefore no id.
 */
#define SPIFNS_FIRST_ADAPTER_ID 32

/** @brief The highest chip address a read or write may start at; the words
 * of an entry that runs past it go on at address 0. */
#define SPIFNS_MAX_ADDRESS 0xFFFF

/** @brief The most words one read or write entry may move. */
#define SPIFNS_MAX_LENGTH 65535

/**
 * @brief The most words of one read piece.
 *
 * spifns_stream_sequence() cuts reads into pieces of at most this many words
 * and writes into pieces of at most #SPIFNS_WRITE_PIECE_WORDS, each piece
 * filling one exchange with the adapter. A host that splits long transfers
 * into several entries wastes no exchange when each entry but the last is a
 * whole number of pieces.
 */
#define SPIFNS_READ_PIECE_WORDS 505

/** @brief The most words of one write piece; see #SPIFNS_READ_PIECE_WORDS. */
#define SPIFNS_WRITE_PIECE_WORDS 504

/** @brief The most words of one HVCMD (spifns_stream_hvcmd_cmd()). */
#define SPIFNS_HVCMD_MAX_WORDS 508

/** @brief The clock of delay 0, the adapter's fastest, in kHz. */
#define SPIFNS_FASTEST_CLOCK_KHZ 4000.0

/** @brief A SPICLOCK value of this many kHz or more selects delay 0
 * (#SPIFNS_FASTEST_CLOCK_KHZ), whatever SPIMAXCLOCK says. */
#define SPIFNS_UNLIMITED_CLOCK_KHZ 2000.0

/**
 * @brief The clock value of a delay, in kHz, as SPICLOCK reads for it.
 *
 * Defined in this header, so it is not one of the library's exports.
 *
 * @param delay An SPI_DELAY value.
 * @return #SPIFNS_FASTEST_CLOCK_KHZ for 0, else 1000000 / (126 @p delay + 434)
 *         (delay 4: 1066.098081 kHz).
 */
SPIFNS_INLINE double spifns_clock_of_delay(unsigned short delay) {
  if (delay == 0) return SPIFNS_FASTEST_CLOCK_KHZ;
  return 1000000.0 / (126.0 * delay + 434.0);
}

/** @} */

/** @cond INTERNAL */
/* Anonymous unions are standard from C11 and C++, an extension in C99. */
#if !defined(__cplusplus) && (defined(__GNUC__) || defined(__clang__))
#define SPIFNS_ANONYMOUS __extension__
#else
#define SPIFNS_ANONYMOUS
#endif
/** @endcond */

/**
 * @brief One entry of a sequence (spifns_stream_sequence()).
 *
 * A read or write moves @c length 16-bit words (host byte order) between
 * @c data and chip memory starting at word @c address. A set-variable entry
 * sets the variable @c name to the text @c value (@c data unused). Zero the
 * record before filling it. On a 32-bit host the record is 16 bytes; where
 * pointers are wider the fields keep their order and meaning and the record
 * grows with them.
 */
typedef struct SpiAction {
#ifdef __cplusplus
  /** The kinds of entry. */
  enum SpiActionType {
    Read = 0,  /**< Read words from the chip. */
    Write = 1, /**< Write words to the chip. */
    SetVar = 2 /**< Set a stream variable. */
  };
  /** SPIACTION_READ, SPIACTION_WRITE or SPIACTION_SETVAR; entries of any other
   * kind are skipped. */
  SpiActionType type;
#else
  /** SPIACTION_READ, SPIACTION_WRITE or SPIACTION_SETVAR; entries of any other
   * kind are skipped. In C++ the field is of the 32-bit enumeration
   * SpiAction::SpiActionType, whose enumerators Read, Write and SetVar are
   * the same three values. */
  int32_t type;
#endif
  SPIFNS_ANONYMOUS union {
    /** Read and write: the first word's chip address, 0 to 0xFFFF. The
     * chip's addresses are 16 bits wide: an entry that runs past 0xFFFF goes
     * on at word 0 (0xFFF0 with 32 words: 0xFFF0 to 0xFFFF, then 0 to 0xF). */
    uint32_t address;
    /** Set-variable: the variable's name (any letter case). */
    const char* name;
  };
  SPIFNS_ANONYMOUS union {
    /** Read and write: the number of words, 0 to 65535. */
    uint32_t length;
    /** Set-variable: the value's text. */
    const char* value;
  };
  /** Read and write: @c length words; may be null only when @c length is 0. */
  unsigned short* data;
} SpiAction;

/**
 * @name Kinds of sequence entry
 * In C++ they are the enumerators SpiAction::Read, SpiAction::Write and
 * SpiAction::SetVar themselves, so that <tt>action.type = SPIACTION_READ</tt>
 * compiles in both languages.
 * @{
 */
#ifdef __cplusplus
/** Read @c length words at @c address into @c data. */
#define SPIACTION_READ SpiAction::Read
/** Write @c length words from @c data at @c address. */
#define SPIACTION_WRITE SpiAction::Write
/** Set the variable @c name to @c value. */
#define SPIACTION_SETVAR SpiAction::SetVar
#else
                /** Read @c length words at @c address into @c data. */
#define SPIACTION_READ 0
                /** Write @c length words from @c data at @c address. */
#define SPIACTION_WRITE 1
                /** Set the variable @c name to @c value. */
#define SPIACTION_SETVAR 2
#endif
/** @} */

/** @brief One row of the variable table returned by spifns_getvarlist(). */
typedef struct SpiVarInfo {
  const char* varname;    /**< The variable's name, in upper case. */
  /** The default as text: the published table, not always what a fresh
   * stream reads. A new stream has no adapter (SPIPORT reads -1, not "0");
   * SPI_DELAY and SPICLOCK read the adapter's own delay until they are set;
   * SPIMAXCLOCK reads "1070" until set, then as "%lf" (1070.000000). */
  const char* vardefault;
  int32_t varflags;       /**< 1 for SPIPORT and TOVIKMODE, else 0; not used by the library. */
} SpiVarInfo;

/** @cond INTERNAL */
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
/** @endcond */

/**
 * @brief Receives the debug texts of a stream (spifns_stream_set_debug_callback()).
 *
 * It runs on the thread that made the call, inside it, once per text. It may
 * call any export, close the stream included. When the running call has
 * already recorded its failure, that failure is put back after the callback
 * whatever the callback did to the last error; otherwise what the callback
 * does to the last error stands, as between two calls. The text is valid
 * only during the callback. The return value is ignored.
 */
typedef int(SPIFNS_CALL* spifns_debug_callback)(const char* text, void* user);
/** @brief The one-argument callback of spifns_set_debug_callback(); as #spifns_debug_callback. */
typedef int(SPIFNS_CALL* spifns_legacy_debug_callback)(const char* text);
/**
 * @brief Called by spifns_enumerate_ports() once per port, with the port
 * number, its description "USB SPI (ID)" (valid during the call) and the
 * host's datum. It may open and close streams.
 */
typedef void(SPIFNS_CALL* spifns_enumerate_ports_callback)(int port, const char* name, void* user);

/**
 * @defgroup lodera_streams Streams
 * @brief Opening, closing and counting streams.
 *
 * A stream is a connection to one adapter, chosen with the SPIPORT variable.
 * Handles are 0 to 31, issued in rotation from 1 and skipping open ones. A
 * stream closed while another thread is inside a call on it lives until that
 * call returns.
 * @{
 */

/**
 * @brief Opens the legacy stream, the one the functions without a handle use.
 *
 * @return 0, or 1 with the last error:
 *   - #SPIFNS_ERR_LEGACY_STREAM_ASSIGNED when it is open already (nothing
 *     more is opened);
 *   - otherwise as spifns_stream_init().
 */
SPIFNS_API int SPIFNS_CALL spifns_init(void);

/**
 * @brief Closes the legacy stream and clears the caller's last error; does
 * nothing (and keeps the last error) when the legacy stream is not open.
 */
SPIFNS_API void SPIFNS_CALL spifns_close(void);

/**
 * @brief Opens a stream.
 *
 * The first stream of the process finds the adapters that are present and
 * applies the port mapping file ("tovikmap.txt" in the common documents
 * folder, else the current directory); no adapter is selected yet.
 *
 * @param[out] stream Receives the handle, or 2147483647 on failure.
 * @return 0, or 1 with the last error:
 *   - #SPIFNS_ERR_FAILED when @p stream is null;
 *   - #SPIFNS_ERR_TOO_MANY_STREAMS when 32 streams are open;
 *   - #SPIFNS_ERR_NOT_FOUND for a syntax error in the mapping file
 *     (": Failed to initialise with tovik map file" appended);
 *   - #SPIFNS_ERR_DRIVER_OPEN when the system cannot list the adapters (no
 *     file descriptor left, say): the system's text, then ": Unable to list
 *     the adapters". Nothing of that attempt is kept: the next stream lists
 *     them again;
 *   - #SPIFNS_ERR_OUT_OF_MEMORY.
 */
SPIFNS_API int SPIFNS_CALL spifns_stream_init(int* stream);

/**
 * @brief Closes a stream and clears the caller's last error, whatever
 * @p stream is (an invalid handle only clears).
 * @param stream A handle from spifns_stream_init().
 */
SPIFNS_API void SPIFNS_CALL spifns_stream_close(int stream);

/**
 * @brief The number of open streams, the legacy stream included.
 * @return 0 to 32.
 */
SPIFNS_API int SPIFNS_CALL spifns_count_streams(void);

/**
 * @brief The interface version.
 * @return Always 260.
 */
SPIFNS_API int SPIFNS_CALL spifns_get_version(void);

/** @} */

/**
 * @defgroup lodera_variables Stream variables
 * @brief The 9 variables that tune a stream, read with spifns_stream_getvar()
 * and set by set-variable entries of a sequence.
 *
 * Names match in any letter case. Setting a name that is not a variable
 * does nothing and succeeds. Values are texts; integers are read as C reads
 * them in base 0 (0x hexadecimal, a leading 0 octal), up to the first
 * character that does not fit.
 *
 * Each variable, with the values it accepts, its default and what setting it
 * sends to the adapter:
 * - @b SPIPORT: a port number (0 to 31) or an adapter id. None is selected at
 *   first (reads -1). Setting it asks the adapter for its firmware version;
 *   when the adapter does not answer, the selection still succeeds (the
 *   failure stays the last error, TOVIKVERSION reads 0000) and the version
 *   is asked again before the first read, write, command-bits set, HVCMD or
 *   TOVIKVERSION read that needs it, until the adapter answers; such a call
 *   fails with that exchange's error while it cannot.
 * - @b TOVIKMODE: "JTAG" (any case) selects JTAG, any other text SPI. Default
 *   SPI. Sends the mode command, after resetting the shared caches.
 * - @b SPI_DELAY: the adapter's clock delay (low 16 bits); larger is slower.
 *   The adapter's own at first. Sends the set-delay command, unless it equals
 *   the cached delay.
 * - @b SPICLOCK: a clock value in kHz (a double). Sends the set-delay command
 *   of the nearest delay, limited by SPIMAXCLOCK.
 * - @b SPIMUL: the chip behind a multiplexer, 0 to 16 (-1 means 0). Default 0.
 *   Sends the select-device command.
 * - @b SPICMDBITS: command bits for reads and writes both. Default 0. Sends
 *   nothing until the next read or write.
 * - @b SPICMDREADBITS, @b SPICMDWRITEBITS: command bits for reads only or
 *   writes only. Default 0. As SPICMDBITS.
 * - @b SPIMAXCLOCK: the highest clock value SPICLOCK may pick, at least 1.0.
 *   Default 1070. Sends nothing.
 *
 * How they interact:
 * - The clock value of delay d is 4000.0 for d = 0 and 1000000 / (126 d +
 *   434) otherwise (delay 4: 1066.098081 kHz). SPICLOCK picks the nearest
 *   delay and then slows down until the clock value is at most SPIMAXCLOCK;
 *   2000 or more (or not a number) gives delay 0, 4000 kHz, with no limit.
 *   SPI_DELAY sets the delay itself, with no limit. SPIMAXCLOCK applies from
 *   the next SPICLOCK on; it does not change the delay in use.
 * - Reading SPI_DELAY or SPICLOCK gives the delay the adapter has, from a
 *   cache shared by every process on that adapter; the adapter is asked when
 *   nothing is cached. A set equal to the cached delay sends nothing. A delay
 *   of 414 or more is honoured with a warning text.
 * - Setting TOVIKMODE resets the shared delay and command-bits caches, so
 *   every process asks the adapter again and the next read or write sends
 *   its command bits again.
 * - Command bits need firmware 1.09 or later (else
 *   #SPIFNS_ERR_FIRMWARE_TOO_OLD); they reach the adapter with the next read
 *   or write, and only when they differ from the adapter's cached ones.
 * - Every set other than the command bits first sends the entries queued
 *   before it, so the order of a sequence is the order on the adapter.
 *
 * Reading also knows TOVIKVERSION (the firmware version, "%04x") and
 * MUTEXNAME ("lodera_mutex_PORT"), which cannot be set. SPICMDBITS reads as
 * the read bits when both are equal, else "MISMATCH"; the command bits read
 * as "0x%x", the clock values as "%lf". TOVIKMODE, unknown names and a null
 * name read as "".
 *
 * Every number is written and read as in the C locale, whatever locale the
 * host has set: SPIMAXCLOCK reads back as 1066.500000 and SPICLOCK 1066.3 is
 * read as 1066.3 also under a locale with a decimal comma, and only the C
 * locale's blanks may come before a number (a no-break space starts none).
 *
 * Failures of a set, recorded by the sequence that holds it:
 * - SPIPORT: #SPIFNS_ERR_NOT_FOUND when no port or adapter id matches.
 * - SPI_DELAY, SPICLOCK: #SPIFNS_ERR_NO_DEVICE_SELECTED before SPIPORT;
 *   driver errors with ": Unable to set delays".
 * - TOVIKMODE: #SPIFNS_ERR_SHARED_MEMORY before SPIPORT.
 * - SPIMUL: #SPIFNS_ERR_FAILED outside -1 to 16 (nothing stored); driver
 *   errors with ": Unable to set multipled device" (the value stays set).
 * - A null name or value: #SPIFNS_ERR_FAILED "Invalid variable or value".
 * @{
 */

/**
 * @brief The library's table of the 9 variables, in the order of the table
 * above.
 *
 * The table is static: read it in place, for the life of the library. Never
 * fails; needs no stream.
 *
 * @param[out] list  Receives the address of the first row; may be null.
 * @param[out] count Receives 9; may be null.
 */
SPIFNS_API void SPIFNS_CALL spifns_getvarlist(const SpiVarInfo** list, int* count);

/**
 * @brief spifns_stream_getvar() on the legacy stream.
 * @param name A variable name.
 * @return As spifns_stream_getvar(); "" when the legacy stream is not open.
 */
SPIFNS_API const char* SPIFNS_CALL spifns_getvar(const char* name);

/**
 * @brief The current value of a variable, as text.
 *
 * @param stream A stream handle.
 * @param name   A variable name in any letter case; null reads as "".
 * @return Never null. The text belongs to the stream and stays valid until
 *         the same variable is read again on that stream or the stream is
 *         closed, so the texts of several variables can be used together
 *         (a stream closed during the call, by a debug callback or another
 *         thread, gives a copy in the calling thread's own buffer instead,
 *         valid until that thread's next such copy). "" when the stream
 *         does not exist (#SPIFNS_ERR_INVALID_STREAM).
 *         Reading SPI_DELAY or SPICLOCK may ask the adapter: when that fails
 *         its error is recorded and the text reads as delay 0 ("0",
 *         "4000.000000").
 */
SPIFNS_API const char* SPIFNS_CALL spifns_stream_getvar(int stream, const char* name);

/** @} */

/**
 * @defgroup lodera_sequences Sequences
 * @brief Reads, writes and variable sets, packed into as few exchanges with
 * the adapter as fit.
 * @{
 */

/**
 * @brief spifns_stream_sequence() on the legacy stream.
 * @param actions The entries.
 * @param count   The number of entries.
 * @return As spifns_stream_sequence().
 */
SPIFNS_API int SPIFNS_CALL spifns_sequence(SpiAction* actions, int count);

/**
 * @brief Runs the entries in order, as one batch.
 *
 * Reads and writes are cut into pieces of at most 505 (read) or 504 (write)
 * words and packed into exchanges of up to about 1016 bytes, so one sequence
 * of many entries takes far fewer exchanges than one call per entry. Entries
 * are checked as they are queued; the queued pieces go to the adapter before
 * each variable set and at the end. The first failure ends the sequence:
 * pieces still queued then are not sent, and nothing after it runs. Read
 * words are in @c data once the call returns 0.
 *
 * @param stream  A stream handle with an adapter selected (SPIPORT), by an
 *                earlier call or an entry of this one.
 * @param actions The entries; may be null only when @p count is 0 or less.
 * @param count   The number of entries; 0 or less does nothing.
 * @return 0, or 1 with the last error:
 *   - #SPIFNS_ERR_INVALID_ADDRESS (value: the address) for an address above
 *     0xFFFF; #SPIFNS_ERR_TOO_LONG for more than 65535 words (an entry that
 *     starts in range and runs past 0xFFFF wraps to word 0, not an error);
 *   - #SPIFNS_ERR_FAILED for null @p actions, a null @c data with words to
 *     move, or a null name or value;
 *   - #SPIFNS_ERR_NOT_FOUND when no adapter is selected;
 *   - #SPIFNS_ERR_DRIVER_OPEN, #SPIFNS_ERR_DRIVER_IO from the exchange
 *     (": Unable to send sequence" appended);
 *   - #SPIFNS_ERR_DEVICE_FAILED when a read fails on the adapter (value: the
 *     address at which its failed piece of at most 505 words starts);
 *   - #SPIFNS_ERR_FIRMWARE_TOO_OLD for command bits on old firmware;
 *   - any failure of a variable set (see @ref lodera_variables);
 *   - #SPIFNS_ERR_OUT_OF_MEMORY.
 */
SPIFNS_API int SPIFNS_CALL spifns_stream_sequence(int stream, SpiAction* actions, int count);

/** @} */

/**
 * @defgroup lodera_chip Chip operations
 * @brief HVCMD exchanges, the processor state and adapter commands.
 * @{
 */

/**
 * @brief spifns_stream_hvcmd_init() on the legacy stream.
 * @param first  The first parameter word.
 * @param second The second parameter word.
 * @return As spifns_stream_hvcmd_init().
 */
SPIFNS_API int SPIFNS_CALL spifns_hvcmd_init(unsigned short first, unsigned short second);

/**
 * @brief Starts the HVCMD channel with two parameter words.
 * @param stream A stream handle with an adapter selected.
 * @param first  The first parameter word.
 * @param second The second parameter word.
 * @return 0, or 1 with the last error: #SPIFNS_ERR_FIRMWARE_TOO_OLD before
 *         firmware 1.05; #SPIFNS_ERR_NOT_FOUND with no adapter selected;
 *         driver errors with ": Unable to initialise HVCMDs" appended.
 */
SPIFNS_API int SPIFNS_CALL spifns_stream_hvcmd_init(int stream, unsigned short first,
                                                    unsigned short second);

/**
 * @brief spifns_stream_hvcmd_cmd() on the legacy stream.
 * @param[in,out] words The command, replaced by the answer.
 * @param length The number of words.
 * @param check  Whether a failed answer fails the call.
 * @return As spifns_stream_hvcmd_cmd().
 */
SPIFNS_API int SPIFNS_CALL spifns_hvcmd_cmd(unsigned short* words, unsigned short length,
                                            int check);

/**
 * @brief Sends one HVCMD and puts the answer in place of the command.
 * @param stream A stream handle with an adapter selected.
 * @param[in,out] words  @p length words out, replaced by the answer on success.
 * @param length The number of words, at most 508.
 * @param check  Nonzero: a failed or cut answer fails the call (the words are
 *               left as they were). Zero: the answer is copied whatever it is.
 * @return 0, or 1 with the last error: #SPIFNS_ERR_FIRMWARE_TOO_OLD before
 *         firmware 1.05; #SPIFNS_ERR_FAILED for more than 508 words ("HVCMD
 *         too long") or null @p words with @p length above 0;
 *         #SPIFNS_ERR_DEVICE_FAILED when checked and the adapter answers
 *         with failure; #SPIFNS_ERR_NOT_FOUND with no adapter selected;
 *         driver errors with ": HVCMD cmd failed" appended.
 */
SPIFNS_API int SPIFNS_CALL spifns_stream_hvcmd_cmd(int stream, unsigned short* words,
                                                   unsigned short length, int check);

/**
 * @brief spifns_stream_halvane_xap_stopped() on the legacy stream.
 * @return As spifns_stream_halvane_xap_stopped().
 */
SPIFNS_API spifns_xap_state SPIFNS_CALL spifns_halvane_xap_stopped(void);

/**
 * @brief Asks the adapter whether the chip's XAP processor is stopped.
 * @param stream A stream handle with an adapter selected.
 * @return #SPIFNS_XAP_RUNNING or #SPIFNS_XAP_STOPPED; #SPIFNS_XAP_FAILED with
 *         the last error: #SPIFNS_ERR_DEVICE_FAILED for an answer that is
 *         not one, #SPIFNS_ERR_NOT_FOUND with no adapter selected, driver
 *         errors, #SPIFNS_ERR_INVALID_STREAM.
 */
SPIFNS_API spifns_xap_state SPIFNS_CALL spifns_stream_halvane_xap_stopped(int stream);

/**
 * @brief spifns_stream_command() on the legacy stream.
 * @param command The command's name.
 * @return Always a null pointer.
 */
SPIFNS_API const char* SPIFNS_CALL spifns_command(const char* command);

/**
 * @brief Runs an adapter command named by text (any letter case).
 *
 * - DFU: puts the adapter into firmware-update mode; a failure records the
 *   driver's error with ": Unable to enable DFU mode" appended.
 * - SPISLOWER: sets the delay d to d + d/4 + 1 (a slower clock); a delay
 *   above 413 is left with a warning text. Failures as for SPI_DELAY, with
 *   ": Unable to slow down SPI" appended to those of the set.
 * - Any other text, or null, does nothing.
 *
 * @param stream  A stream handle with an adapter selected.
 * @param command The command's name.
 * @return Always a null pointer: the result is only in the last error, so
 *         clear it first with spifns_clear_last_error() and read it after.
 */
SPIFNS_API const char* SPIFNS_CALL spifns_stream_command(int stream, const char* command);

/** @} */

/**
 * @defgroup lodera_debug Debug texts and adapters
 * @brief The stream's debug callback, the ports present and an adapter's id.
 * @{
 */

/**
 * @brief Sets the legacy stream's debug callback through a location.
 *
 * The library keeps @p location and reads the callback stored there at every
 * text, so a new value stored there takes effect at the next text. The
 * location must outlive the legacy stream; a null location, or null stored
 * there, drops the texts. #SPIFNS_ERR_INVALID_STREAM when the legacy stream
 * is not open (nothing is set).
 * @param location The address of a location holding the callback.
 */
SPIFNS_API void SPIFNS_CALL spifns_set_debug_callback(spifns_legacy_debug_callback* location);

/**
 * @brief Sets (or with null, removes) the callback that receives a stream's
 * debug texts, replacing any earlier one.
 *
 * The short texts come always; the detailed ones only when SPIDEBUG_FULL is
 * ON or TRUE in the environment when the library is loaded.
 * #SPIFNS_ERR_INVALID_STREAM when the handle names no stream.
 * @param stream   A stream handle.
 * @param callback The callback; see #spifns_debug_callback.
 * @param user     Passed to every call of @p callback.
 */
SPIFNS_API void SPIFNS_CALL spifns_stream_set_debug_callback(int stream,
                                                             spifns_debug_callback callback,
                                                             void* user);

/**
 * @brief Calls @p callback once per port, in increasing order.
 *
 * The ports are those found when the first of the open streams was created;
 * nothing is reported while no stream is open. A null callback does nothing.
 * @param callback See #spifns_enumerate_ports_callback.
 * @param user     Passed to every call of @p callback.
 */
SPIFNS_API void SPIFNS_CALL spifns_enumerate_ports(spifns_enumerate_ports_callback callback,
                                                   void* user);

/**
 * @brief The selected adapter's id as text, "tovikID" (e.g. "tovik1000").
 * @param stream A stream handle.
 * @param[out] buffer Receives the text, cut to @p size characters with the
 *                    terminator; nothing is written when null.
 * @param size   The size of @p buffer; 0 or less writes nothing.
 * @return 0, or 1 with #SPIFNS_ERR_FAILED "Device ID unavailable when port not
 *         open" when no adapter is selected (or #SPIFNS_ERR_INVALID_STREAM).
 */
SPIFNS_API int SPIFNS_CALL spifns_stream_get_device_id(int stream, char* buffer, int size);

/** @} */

/**
 * @defgroup lodera_errors The last error
 * @brief The calling thread's record of its latest failure.
 *
 * Each thread has its own record; another thread's failures never show.
 * The message holds at most 1023 characters.
 * @{
 */

/**
 * @brief As spifns_get_last_error32(), with the value's low 16 bits only.
 * @param[out] value   Receives the low 16 bits of the value; may be null.
 * @param[out] message Receives the message; may be null.
 * @return The code.
 */
SPIFNS_API int SPIFNS_CALL spifns_get_last_error(unsigned short* value, const char** message);

/**
 * @brief The calling thread's last error.
 * @param[out] value   Receives the value (0 unless the code says otherwise);
 *                     may be null.
 * @param[out] message Receives the message, never null: "" when there is no
 *                     error. The text is valid until this thread's next
 *                     failure or clear (including the clear of a close),
 *                     and on POSIX systems until the thread ends, when its
 *                     record is freed; copy it to keep it. May be null.
 * @return The code, a #spifns_error value, or 0 when there is no error.
 */
SPIFNS_API int SPIFNS_CALL spifns_get_last_error32(unsigned int* value, const char** message);

/** @brief Discards the calling thread's last error: code 0, value 0, "". */
SPIFNS_API void SPIFNS_CALL spifns_clear_last_error(void);

/** @} */

/**
 * @defgroup lodera_legacy Kept for old hosts
 * @{
 */

/** @brief Does nothing. @param which Ignored. */
SPIFNS_API void SPIFNS_CALL spifns_chip_select(int which);
/** @brief Does nothing; the same function as spifns_chip_select().
 *  @param stream Ignored. @param which Ignored. */
SPIFNS_API void SPIFNS_CALL spifns_stream_chip_select(int stream, int which);

/** @} */

/**
 * @defgroup lodera_pointers Function-pointer types
 * @brief One type per export, for hosts that find the exports at run time
 * (GetProcAddress() on Windows, dlsym() elsewhere) instead of linking to
 * the library.
 *
 * Each is named after its export with "_fn" appended, and has the export's
 * calling convention (#SPIFNS_CALL), so that
 * @code
 * spifns_stream_init_fn stream_init =
 *     (spifns_stream_init_fn)GetProcAddress(library, "spifns_stream_init");
 * @endcode
 * calls the export as the header declares it. The types are declarations
 * only: the library's exports stay the 28 functions above.
 * @{
 */

/** @brief The type of spifns_init(). */
typedef int(SPIFNS_CALL* spifns_init_fn)(void);
/** @brief The type of spifns_close(). */
typedef void(SPIFNS_CALL* spifns_close_fn)(void);
/** @brief The type of spifns_stream_init(). */
typedef int(SPIFNS_CALL* spifns_stream_init_fn)(int* stream);
/** @brief The type of spifns_stream_close(). */
typedef void(SPIFNS_CALL* spifns_stream_close_fn)(int stream);
/** @brief The type of spifns_count_streams(). */
typedef int(SPIFNS_CALL* spifns_count_streams_fn)(void);
/** @brief The type of spifns_get_version(). */
typedef int(SPIFNS_CALL* spifns_get_version_fn)(void);
/** @brief The type of spifns_getvarlist(). */
typedef void(SPIFNS_CALL* spifns_getvarlist_fn)(const SpiVarInfo** list, int* count);
/** @brief The type of spifns_getvar(). */
typedef const char*(SPIFNS_CALL* spifns_getvar_fn)(const char* name);
/** @brief The type of spifns_stream_getvar(). */
typedef const char*(SPIFNS_CALL* spifns_stream_getvar_fn)(int stream, const char* name);
/** @brief The type of spifns_sequence(). */
typedef int(SPIFNS_CALL* spifns_sequence_fn)(SpiAction* actions, int count);
/** @brief The type of spifns_stream_sequence(). */
typedef int(SPIFNS_CALL* spifns_stream_sequence_fn)(int stream, SpiAction* actions, int count);
/** @brief The type of spifns_hvcmd_init(). */
typedef int(SPIFNS_CALL* spifns_hvcmd_init_fn)(unsigned short first, unsigned short second);
/** @brief The type of spifns_stream_hvcmd_init(). */
typedef int(SPIFNS_CALL* spifns_stream_hvcmd_init_fn)(int stream, unsigned short first,
                                                      unsigned short second);
/** @brief The type of spifns_hvcmd_cmd(). */
typedef int(SPIFNS_CALL* spifns_hvcmd_cmd_fn)(unsigned short* words, unsigned short length,
                                              int check);
/** @brief The type of spifns_stream_hvcmd_cmd(). */
typedef int(SPIFNS_CALL* spifns_stream_hvcmd_cmd_fn)(int stream, unsigned short* words,
                                                     unsigned short length, int check);
/** @brief The type of spifns_halvane_xap_stopped(). */
typedef spifns_xap_state(SPIFNS_CALL* spifns_halvane_xap_stopped_fn)(void);
/** @brief The type of spifns_stream_halvane_xap_stopped(). */
typedef spifns_xap_state(SPIFNS_CALL* spifns_stream_halvane_xap_stopped_fn)(int stream);
/** @brief The type of spifns_command(). */
typedef const char*(SPIFNS_CALL* spifns_command_fn)(const char* command);
/** @brief The type of spifns_stream_command(). */
typedef const char*(SPIFNS_CALL* spifns_stream_command_fn)(int stream, const char* command);
/** @brief The type of spifns_set_debug_callback(). */
typedef void(SPIFNS_CALL* spifns_set_debug_callback_fn)(spifns_legacy_debug_callback* location);
/** @brief The type of spifns_stream_set_debug_callback(). */
typedef void(SPIFNS_CALL* spifns_stream_set_debug_callback_fn)(int stream,
                                                               spifns_debug_callback callback,
                                                               void* user);
/** @brief The type of spifns_enumerate_ports(). */
typedef void(SPIFNS_CALL* spifns_enumerate_ports_fn)(spifns_enumerate_ports_callback callback,
                                                     void* user);
/** @brief The type of spifns_stream_get_device_id(). */
typedef int(SPIFNS_CALL* spifns_stream_get_device_id_fn)(int stream, char* buffer, int size);
/** @brief The type of spifns_get_last_error(). */
typedef int(SPIFNS_CALL* spifns_get_last_error_fn)(unsigned short* value, const char** message);
/** @brief The type of spifns_get_last_error32(). */
typedef int(SPIFNS_CALL* spifns_get_last_error32_fn)(unsigned int* value, const char** message);
/** @brief The type of spifns_clear_last_error(). */
typedef void(SPIFNS_CALL* spifns_clear_last_error_fn)(void);
/** @brief The type of spifns_chip_select(). */
typedef void(SPIFNS_CALL* spifns_chip_select_fn)(int which);
/** @brief The type of spifns_stream_chip_select(). */
typedef void(SPIFNS_CALL* spifns_stream_chip_select_fn)(int stream, int which);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* LODERA_SPIFNS_H */
