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
int ChainError(const char* text);

struct LastErrorView {
  int code;
  std::uint32_t value;
  const char* message;  // never null; valid until this thread raises, chains or clears
};

LastErrorView ReadLastError();
void ClearLastError();

// The system's text for the calling thread's last system error code, as the
// system gives it (line break included); empty when it has none.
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
