// The exported interface: every spifns_ function except the three last-error
// exports (last_error.cpp).
//
// Each export with a stream runs one call frame: preset the result, open a
// trace scope named as the export, acquire the stream (legacy or by handle),
// answer 262 "Invalid stream" when there is none, otherwise run the stream
// operation, let the scope write the exit line, and release the stream. The
// operation runs on a counted reference without the table's lock, so another
// thread (or the host's own debug callback) may close the stream meanwhile;
// the reference is given back only after the exit line, which may read the
// result. No exception leaves an export.
#include <lodera/spifns.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "api/debug_text.h"
#include "api/error_codes.h"
#include "api/last_error.h"
#include "api/stream_table.h"
#include "device/port_registry.h"
#include "device/tovik.h"
#include "device/variables.h"
#include "sequence/chip_ops.h"
#include "sequence/sequence.h"

namespace lodera {
namespace {

inline constexpr int kLibraryVersion = SPIFNS_INTERFACE_VERSION;

// The "" that the getvar exports preset, owned by the library.
constexpr char kEmptyText[] = "";

int RaiseInvalidStream() {
  return RaiseError(kErrInvalidStream, 0, "Invalid stream");
}

// Running out of memory inside an operation must not unwind into a C host, so
// it becomes 257 like the out-of-memory failure of stream creation.
int RaiseOutOfMemory() {
  return RaiseError(kErrOutOfMemory, 0, "Out of memory");
}

// What the exception being handled becomes for the host. The library's own
// code throws only where it allocates: std::bad_alloc, or std::length_error
// for a size beyond what the platform can hold, both 257 "Out of memory".
// Anything else derived from std::exception is recorded rather than let out.
// (Forced unwinding, such as a thread's cancellation, is not caught.)
int RaiseForException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return RaiseOutOfMemory();
  } catch (const std::length_error&) {
    return RaiseOutOfMemory();
  } catch (const std::exception& unexpected) {
    return RaiseError(kErrGeneral, 0, "Unexpected failure: %s", unexpected.what());
  }
}

// The call frame around an operation returning T, from the look-up on. The
// frame's reference goes into `held`, which the export declares before its
// trace scope, so that the stream outlives the scope's exit line. Int
// exports take the result of the failure's RaiseError; the others keep their
// preset.
template <class T, class Operation>
void RunOnStream(StreamRef& held, SpiStream* acquired, T& result, Operation operation) {
  CallFrame frame;
  held.Reset(acquired);
  int failure = 0;
  if (!held) {
    failure = RaiseInvalidStream();
  } else {
    try {
      result = operation(*held.get());
    } catch (const std::exception&) {
      failure = RaiseForException();
    }
  }
  if constexpr (std::is_same_v<T, int>) {
    if (failure != 0) result = failure;
  }
}

// The text that a getvar export returns. Normally it is the stream's own
// result text for that variable, valid until the same variable is read again
// on that stream or the stream is destroyed, so texts of several variables
// can be used together. A stream that was closed during the call (by the
// host's debug callback, or by another thread) is freed when the frame lets
// go of it, before the host reads the text; only then is the text copied,
// into the calling thread's own buffer, valid until that thread's next such
// copy.
constexpr std::size_t kGetVarTextSize = 64;
static_assert(sizeof TovikStream::mutex_name_text <= kGetVarTextSize &&
                  sizeof TovikStream::max_clock_text <= kGetVarTextSize,
              "every result text of Tovik_Stream_GetVar fits the copy");
thread_local char t_getvar_text[kGetVarTextSize];

const char* TextForHost(SpiStream& stream, const char* text) {
  SpiStream* in_table = StreamTable_Acquire(stream.handle);
  const bool still_open = in_table == &stream;
  StreamTable_Release(in_table);
  if (still_open) return text;
  std::size_t length = std::strlen(text);
  if (length >= kGetVarTextSize) length = kGetVarTextSize - 1;
  std::memmove(t_getvar_text, text, length);
  t_getvar_text[length] = '\0';
  return t_getvar_text;
}

// The callback that spifns_set_debug_callback stores: the user datum is the
// host's location, read afresh at every text so that a new value stored there
// takes effect at the next one.
int SPIFNS_CALL ForwardToLegacyCallback(const char* text, void* location) {
  auto* slot = static_cast<spifns_legacy_debug_callback*>(location);
  if (slot == nullptr) return 0;
  const spifns_legacy_debug_callback callback = *slot;
  if (callback != nullptr) callback(text);
  return 0;
}

void SetDebugSink(SpiStream* acquired, DebugCallback callback, void* user) {
  StreamRef stream(acquired);
  if (!stream) {
    RaiseInvalidStream();
    return;
  }
  stream->device->sink.Set(callback, user);
}

}  // namespace
}  // namespace lodera

using namespace lodera;

// ---------------------------------------------------------------------------
// Streams

SPIFNS_API int SPIFNS_CALL spifns_stream_init(int* handle) {
  int result = 0;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_stream_init", &result);
  if (handle == nullptr) {
    result = RaiseError(kErrGeneral, 0, "Invalid argument: stream is null");
    return result;
  }
  *handle = kNoHandle;

  SpiStream* stream = nullptr;
  try {
    stream = new SpiStream{1, kNoHandle, nullptr};
    stream->device = Tovik_Stream_Create();
  } catch (const std::exception&) {
    delete stream;
    result = RaiseForException();
    return result;
  }

  // The registry open inside creation recorded the mapping file's error. The
  // flag, not what the record holds by now, says that creation failed.
  if (stream->device->initialisation_failed) {
    ChainError("Failed to initialise with tovik map file");
    Tovik_Stream_Destroy(stream->device);
    delete stream;
    result = kFailure;
    return result;
  }

  int entered = -1;
  try {
    entered = StreamTable_Enter(stream);
  } catch (const std::exception&) {
    Tovik_Stream_Destroy(stream->device);
    delete stream;
    result = RaiseForException();
    return result;
  }
  if (entered < 0) {
    RaiseError(kErrTooManyStreams, 0, "Too many streams");
    Tovik_Stream_Destroy(stream->device);
    delete stream;
    result = 1;
    return result;
  }
  *handle = entered;
  return result;
}

SPIFNS_API void SPIFNS_CALL spifns_stream_close(int handle) {
  LODERA_TRACE_SCOPE("spifns_stream_close");
  StreamTable_Close(handle);
  spifns_clear_last_error();
}

SPIFNS_API int SPIFNS_CALL spifns_init(void) {
  int result = 0;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_init", &result);
  int handle = kNoHandle;
  result = spifns_stream_init(&handle);
  if (result != 0) return result;

  StreamRef stream(StreamTable_Acquire(handle));
  if (!stream) return result;  // another thread closed it already
  switch (StreamTable_ClaimLegacy(stream.get())) {
    case LegacyClaim::kClaimed:
    case LegacyClaim::kGone:
      break;
    case LegacyClaim::kTaken:
      result = RaiseError(kErrLegacyAssigned, 0, "Legacy stream already assigned");
      // No handle to the new stream reaches the host, so it must not stay open.
      StreamTable_CloseStream(stream.get());
      break;
  }
  return result;
}

SPIFNS_API void SPIFNS_CALL spifns_close(void) {
  LODERA_TRACE_SCOPE("spifns_close");
  StreamRef legacy(StreamTable_AcquireLegacy());
  if (!legacy) return;
  StreamTable_CloseStream(legacy.get());
  spifns_clear_last_error();
}

SPIFNS_API int SPIFNS_CALL spifns_count_streams(void) {
  return StreamTable_Count();
}

SPIFNS_API int SPIFNS_CALL spifns_get_version(void) {
  return kLibraryVersion;
}

// ---------------------------------------------------------------------------
// Variables

SPIFNS_API void SPIFNS_CALL spifns_getvarlist(const SpiVarInfo** list, int* count) {
  LODERA_TRACE_SCOPE("spifns_getvarlist");
  if (list != nullptr) *list = kVariableTable;
  if (count != nullptr) *count = kVariableCount;
}

SPIFNS_API const char* SPIFNS_CALL spifns_getvar(const char* name) {
  const char* result = kEmptyText;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(const char*, "spifns_getvar", &result);
  RunOnStream(held, StreamTable_AcquireLegacy(), result, [&](SpiStream& stream) {
    return TextForHost(stream, Tovik_Stream_GetVar(stream.device, name));
  });
  return result;
}

SPIFNS_API const char* SPIFNS_CALL spifns_stream_getvar(int handle, const char* name) {
  const char* result = kEmptyText;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(const char*, "spifns_stream_getvar", &result);
  RunOnStream(held, StreamTable_Acquire(handle), result, [&](SpiStream& stream) {
    return TextForHost(stream, Tovik_Stream_GetVar(stream.device, name));
  });
  return result;
}

// ---------------------------------------------------------------------------
// Sequences

SPIFNS_API int SPIFNS_CALL spifns_sequence(SpiAction* actions, int count) {
  int result = 0;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_sequence", &result);
  RunOnStream(held, StreamTable_AcquireLegacy(), result,
              [&](SpiStream& stream) { return spi_sd_sequence(stream, actions, count); });
  return result;
}

SPIFNS_API int SPIFNS_CALL spifns_stream_sequence(int handle, SpiAction* actions, int count) {
  int result = 0;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_stream_sequence", &result);
  RunOnStream(held, StreamTable_Acquire(handle), result,
              [&](SpiStream& stream) { return spi_sd_sequence(stream, actions, count); });
  return result;
}

// ---------------------------------------------------------------------------
// Chip operations

SPIFNS_API int SPIFNS_CALL spifns_hvcmd_init(unsigned short first, unsigned short second) {
  int result = 0;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_hvcmd_init", &result);
  RunOnStream(held, StreamTable_AcquireLegacy(), result,
              [&](SpiStream& stream) { return spi_sd_hvcmd_init(stream, first, second); });
  return result;
}

SPIFNS_API int SPIFNS_CALL spifns_stream_hvcmd_init(int handle, unsigned short first,
                                                    unsigned short second) {
  int result = 0;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_stream_hvcmd_init", &result);
  RunOnStream(held, StreamTable_Acquire(handle), result,
              [&](SpiStream& stream) { return spi_sd_hvcmd_init(stream, first, second); });
  return result;
}

SPIFNS_API int SPIFNS_CALL spifns_hvcmd_cmd(unsigned short* words, unsigned short length,
                                            int check) {
  int result = 0;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_hvcmd_cmd", &result);
  RunOnStream(held, StreamTable_AcquireLegacy(), result,
              [&](SpiStream& stream) { return spi_sd_hvcmd_cmd(stream, words, length, check); });
  return result;
}

SPIFNS_API int SPIFNS_CALL spifns_stream_hvcmd_cmd(int handle, unsigned short* words,
                                                   unsigned short length, int check) {
  int result = 0;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_stream_hvcmd_cmd", &result);
  RunOnStream(held, StreamTable_Acquire(handle), result,
              [&](SpiStream& stream) { return spi_sd_hvcmd_cmd(stream, words, length, check); });
  return result;
}

SPIFNS_API spifns_xap_state SPIFNS_CALL spifns_halvane_xap_stopped(void) {
  spifns_xap_state result = SPIFNS_XAP_FAILED;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(spifns_xap_state, "spifns_halvane_xap_stopped", &result);
  RunOnStream(held, StreamTable_AcquireLegacy(), result,
              [](SpiStream& stream) { return spi_sd_halvane_xap_stopped(stream); });
  return result;
}

SPIFNS_API spifns_xap_state SPIFNS_CALL spifns_stream_halvane_xap_stopped(int handle) {
  spifns_xap_state result = SPIFNS_XAP_FAILED;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(spifns_xap_state, "spifns_stream_halvane_xap_stopped", &result);
  RunOnStream(held, StreamTable_Acquire(handle), result,
              [](SpiStream& stream) { return spi_sd_halvane_xap_stopped(stream); });
  return result;
}

SPIFNS_API const char* SPIFNS_CALL spifns_command(const char* command) {
  const char* result = nullptr;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(const char*, "spifns_command", &result);
  RunOnStream(held, StreamTable_AcquireLegacy(), result,
              [&](SpiStream& stream) { return spi_sd_command(stream, command); });
  return result;
}

SPIFNS_API const char* SPIFNS_CALL spifns_stream_command(int handle, const char* command) {
  const char* result = nullptr;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(const char*, "spifns_stream_command", &result);
  RunOnStream(held, StreamTable_Acquire(handle), result,
              [&](SpiStream& stream) { return spi_sd_command(stream, command); });
  return result;
}

// ---------------------------------------------------------------------------
// Debug callbacks (not traced)

SPIFNS_API void SPIFNS_CALL spifns_set_debug_callback(spifns_legacy_debug_callback* location) {
  SetDebugSink(StreamTable_AcquireLegacy(), ForwardToLegacyCallback, location);
}

SPIFNS_API void SPIFNS_CALL spifns_stream_set_debug_callback(int handle,
                                                             spifns_debug_callback callback,
                                                             void* user) {
  SetDebugSink(StreamTable_Acquire(handle), callback, user);
}

// ---------------------------------------------------------------------------
// Adapters

SPIFNS_API void SPIFNS_CALL spifns_enumerate_ports(spifns_enumerate_ports_callback callback,
                                                   void* user) {
  LODERA_TRACE_SCOPE("spifns_enumerate_ports");
  // The ports are copied under the registry lock and reported after it is
  // left, so a callback that closes the last stream (discarding the registry)
  // or opens one (building it) touches nothing that this loop still reads.
  std::vector<EnumeratedPort> ports;
  try {
    ports = PortRegistry_Collect();
  } catch (const std::exception&) {
    RaiseForException();
    return;
  }
  if (callback == nullptr) return;
  for (const EnumeratedPort& port : ports) callback(port.port, port.name.c_str(), user);
}

SPIFNS_API int SPIFNS_CALL spifns_stream_get_device_id(int handle, char* buffer, int size) {
  int result = 0;
  StreamRef held;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_stream_get_device_id", &result);
  RunOnStream(held, StreamTable_Acquire(handle), result, [&](SpiStream& stream) {
    return Tovik_Stream_GetDeviceId(stream.device, buffer, size);
  });
  return result;
}

// ---------------------------------------------------------------------------
// Chip select: kept for old hosts, does nothing. One function answers to both
// names; callers pass whatever they like (the caller removes the arguments).

SPIFNS_API void SPIFNS_CALL spifns_chip_select(int /*which*/) {}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"     // the two parameter lists differ
#pragma GCC diagnostic ignored "-Wmissing-attributes"  // the empty target is inferred nothrow
#endif
SPIFNS_API void SPIFNS_CALL spifns_stream_chip_select(int, int)
    __attribute__((alias("spifns_chip_select")));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
