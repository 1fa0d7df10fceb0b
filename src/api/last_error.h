// The per-thread last error: code, 32-bit value and message of the calling
// thread's most recent failure. Every layer records failures here; higher
// layers append context with ChainError, so a message reads from the cause
// outward ("cause: context: context") while code and value stay the cause's.
#pragma once

#include <cstdint>

#if defined(__GNUC__)
#define LODERA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LODERA_PRINTF(fmt, args)
#endif

namespace lodera {

inline constexpr int kLastErrorMessageSize = 1024;

struct LastError {
  std::int32_t code;
  char message[kLastErrorMessageSize];
  std::uint32_t value;
};

// Records a new last error for the calling thread; the message is cut to
// 1023 characters. Returns 1 if `code` is not 0, else 0.
int RaiseError(int code, std::uint32_t value, const char* format, ...) LODERA_PRINTF(3, 4);

// Appends ": text" to the calling thread's message (nothing for a null or
// empty text), keeping code and value. Returns 1 if the code is not 0.
//
// Its result says what the record holds, not whether the operation failed:
// an operation that failed returns kFailure itself after chaining.
int ChainError(const char* text);

// The int result of an operation that failed. The operation decides it; it
// never depends on what the last-error record holds by then.
inline constexpr int kFailure = 1;

// One export's call, from the look-up of its stream to its result: while it
// runs, KeepLastError can tell whether the call has recorded a failure yet.
// Frames nest (an export called from a debug callback has its own).
class CallFrame {
 public:
  CallFrame();
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // The call ends in success: what a debug callback did to the last error,
  // undone because the call had a failure recorded then (KeepLastError),
  // stands after all when nothing was recorded since.
  void Succeeded() { succeeded_ = true; }

 private:
  friend class KeepLastError;

  CallFrame* outer_;
  std::uint32_t raised_before_;
  bool succeeded_ = false;
  // The host's last undone effect on the record, and the count of failures
  // after the undoing.
  bool undone_ = false;
  bool undone_cleared_ = false;
  std::uint32_t undone_at_ = 0;
  std::int32_t undone_code_ = 0;
  std::uint32_t undone_value_ = 0;
  char undone_message_[kLastErrorMessageSize];
};

// Guards a failure that the call in progress has recorded while host code
// runs inside that call (a debug callback): when the scope ends, the record
// is put back as it was if that code cleared it (spifns_clear_last_error,
// closing any stream) or raised something else (a failing export). The
// operation thus still reports its failure, and the context it chains is
// never attached to another cause. Only then: while the call has recorded no
// failure (or outside any call), what the host's code does to its last error
// stands, as it would between two calls. A record that did not exist before
// is left empty rather than deleted, so a message address the host took
// inside the callback stays valid. The undoing holds while the call fails:
// a call that still succeeds (a failure on its way was not its own, as a
// selection's failed version query) leaves the host's effect in place.
class KeepLastError {
 public:
  KeepLastError();
  ~KeepLastError();
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;

 private:
  bool guarding_ = false;
  bool had_record_ = false;
  std::int32_t code_ = 0;
  std::uint32_t value_ = 0;
  char message_[kLastErrorMessageSize];
};

struct LastErrorView {
  int code;
  std::uint32_t value;
  const char* message;  // never null; valid until this thread raises, chains or clears
};

LastErrorView ReadLastError();
void ClearLastError();

// The system's text for the calling thread's last system error code, as the
// system gives it (line break included); "system error N (0xN)" and a line
// break when it has none.
void SystemErrorText(char* buffer, int size);

// printf into `buffer` of `size` characters; when size > 0 the last character
// is always the terminator. Returns the characters stored, or -1 when the full
// text did not fit.
int BoundedFormat(char* buffer, int size, const char* format, ...) LODERA_PRINTF(3, 4);

// Whether two texts are equal without regard to the case of ASCII letters,
// whatever locale the host has set (variable names, commands, switches).
bool EqualsIgnoringCase(const char* a, const char* b);

// Load-time steps: the last-error key (step 2) and the ThreadSlot facility's
// mutex handle (step 5). Unload destroys the key, deleting every record, and
// then closes the facility's mutex.
void LastError_Load();
void LastError_Unload();
void ThreadSlot_LoadMutex();
void ThreadSlot_UnloadMutex();

}  // namespace lodera
