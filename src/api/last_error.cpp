#include "api/last_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "api/debug_text.h"
#include "api/thread_slot.h"
#include "platform/cancellation.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace lodera {

namespace {

// The one key of the library; it exists from load step 2 until unload.
constinit ThreadSlot* g_last_error_key = nullptr;

// What a thread without a record reads. Never written.
constexpr char kNoMessage[1] = "";

void DeleteRecord(void* record) {
  delete static_cast<LastError*>(record);
}

// Failures this thread has recorded, and its innermost call frame: a call
// has a failure pending while the count differs from its start.
thread_local std::uint32_t t_failures_raised = 0;
thread_local CallFrame* t_call_frame = nullptr;
thread_local std::uint32_t t_call_frame_start = 0;

LastError* CurrentRecord() {
  // A thread that reads or writes its error may still do so while the
  // process ends: the unload must then leave the key alone.
  platform::WatchProcessEnd();
  return g_last_error_key != nullptr ? static_cast<LastError*>(g_last_error_key->Fetch()) : nullptr;
}

}  // namespace

void LastError_Load() {
  if (g_last_error_key == nullptr) g_last_error_key = ThreadSlot::Create(&DeleteRecord);
}

void LastError_Unload() {
  ThreadSlot::Destroy(g_last_error_key);
  g_last_error_key = nullptr;
}

int RaiseError(int code, std::uint32_t value, const char* format, ...) {
  if (code != 0) ++t_failures_raised;
  LastError* record = CurrentRecord();
  if (record == nullptr && g_last_error_key != nullptr) {
    record = new (std::nothrow) LastError();
    if (record != nullptr && !g_last_error_key->Store(record)) {
      delete record;
      record = nullptr;
    }
  }
  // Without a record (no memory, or the library not loaded) the failure
  // still reaches the caller through the return value.
  if (record != nullptr) {
    record->code = code;
    record->value = value;
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(record->message, sizeof record->message, format, args);
    va_end(args);
    record->message[kLastErrorMessageSize - 1] = '\0';
  }
  return code != 0 ? 1 : 0;
}

int ChainError(const char* text) {
  LastErrorView current = ReadLastError();
  // RaiseError writes over the message that it formats from.
  char cause[kLastErrorMessageSize];
  std::memcpy(cause, current.message, std::strlen(current.message) + 1);
  if (text != nullptr && *text != '\0') {
    return RaiseError(current.code, current.value, "%s: %s", cause, text);
  }
  return RaiseError(current.code, current.value, "%s", cause);
}

CallFrame::CallFrame() : outer_(t_call_frame), raised_before_(t_call_frame_start) {
  t_call_frame = this;
  t_call_frame_start = t_failures_raised;
}

CallFrame::~CallFrame() {
  t_call_frame = outer_;
  t_call_frame_start = raised_before_;
  if (!succeeded_ || !undone_ || t_failures_raised != undone_at_) return;
  if (undone_cleared_) {
    ClearLastError();
  } else {
    RaiseError(undone_code_, undone_value_, "%s", undone_message_);
  }
}

KeepLastError::KeepLastError() {
  guarding_ = t_call_frame != nullptr && t_failures_raised != t_call_frame_start;
  if (!guarding_) return;
  const LastError* record = CurrentRecord();
  if (record == nullptr) return;
  had_record_ = true;
  code_ = record->code;
  value_ = record->value;
  // RaiseError always terminates the message within its field.
  std::memcpy(message_, record->message, std::strlen(record->message) + 1);
}

KeepLastError::~KeepLastError() {
  if (!guarding_) return;
  LastError* record = CurrentRecord();
  if (!had_record_) {
    if (record != nullptr) {
      record->code = 0;
      record->value = 0;
      record->message[0] = '\0';
    }
    return;
  }
  if (record != nullptr && record->code == code_ && record->value == value_ &&
      std::strcmp(record->message, message_) == 0) {
    return;
  }
  // Kept for the frame, in case the call succeeds after all.
  CallFrame* frame = t_call_frame;
  if (frame != nullptr) {
    frame->undone_cleared_ = record == nullptr;
    if (record != nullptr) {
      frame->undone_code_ = record->code;
      frame->undone_value_ = record->value;
      std::memcpy(frame->undone_message_, record->message, std::strlen(record->message) + 1);
    }
  }
  RaiseError(code_, value_, "%s", message_);
  if (frame != nullptr) {
    frame->undone_ = true;
    frame->undone_at_ = t_failures_raised;
  }
}

LastErrorView ReadLastError() {
  const LastError* record = CurrentRecord();
  if (record == nullptr) return LastErrorView{0, 0, kNoMessage};
  return LastErrorView{record->code, record->value, record->message};
}

void ClearLastError() {
  LastError* record = CurrentRecord();
  if (record == nullptr) return;
  delete record;
  g_last_error_key->Store(nullptr);
}

void SystemErrorText(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  const platform::SystemCode code = platform::LastSystemError();
  if (platform::SystemErrorMessage(code, buffer, static_cast<std::size_t>(size)) != 0) return;
  // No text of the system's (Windows has none for some codes): the number,
  // ended as the system ends its texts, so that no message starts with ": ".
  BoundedFormat(buffer, size, "system error %lu (0x%lX)\r\n", static_cast<unsigned long>(code),
                static_cast<unsigned long>(code));
}

bool EqualsIgnoringCase(const char* a, const char* b) {
  const auto upper = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  };
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (upper(*a) != upper(*b)) return false;
  }
  return *a == *b;
}

int BoundedFormat(char* buffer, int size, const char* format, ...) {
  if (buffer == nullptr || size < 0) size = 0;
  std::va_list args;
  va_start(args, format);
  int full =
      std::vsnprintf(size > 0 ? buffer : nullptr, static_cast<std::size_t>(size), format, args);
  va_end(args);
  if (size > 0) buffer[size - 1] = '\0';
  if (full < 0) return -1;
  // A text of exactly `size` characters loses its last one to the forced
  // terminator, so it does not fit either.
  if (full >= size) return (full == 0 && size == 0) ? 0 : -1;
  return full;
}

}  // namespace lodera

extern "C" {

SPIFNS_API int SPIFNS_CALL spifns_get_last_error(unsigned short* value, const char** message) {
  lodera::platform::CancellationHeldOff held_off;
  int result = 0;
  LODERA_TRACE_SCOPE_RETURN(int, "spifns_get_last_error", &result);
  lodera::LastErrorView current = lodera::ReadLastError();
  if (value != nullptr) *value = static_cast<unsigned short>(current.value & 0xFFFFu);
  if (message != nullptr) *message = current.message;
  result = current.code;
  return result;
}

SPIFNS_API int SPIFNS_CALL spifns_get_last_error32(unsigned int* value, const char** message) {
  lodera::platform::CancellationHeldOff held_off;
  lodera::LastErrorView current = lodera::ReadLastError();
  if (value != nullptr) *value = current.value;
  if (message != nullptr) *message = current.message;
  return current.code;
}

SPIFNS_API void SPIFNS_CALL spifns_clear_last_error(void) {
  lodera::platform::CancellationHeldOff held_off;
  LODERA_TRACE_SCOPE("spifns_clear_last_error");
  lodera::ClearLastError();
}

}  // extern "C"
