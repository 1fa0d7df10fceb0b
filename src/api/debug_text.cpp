#include "api/debug_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/environment.h"

namespace lodera {

namespace detail {

// Fixed by FullDebug_Load() at load step 1; read without a lock afterwards.
constinit bool g_full_debug = false;

}  // namespace detail

namespace {

using detail::g_full_debug;

LODERA_PRINTF(2, 0) void Deliver(const DebugSink& sink, const char* format, std::va_list args) {
  // A sink without a callback drops the text, so there is nothing to format.
  if (sink.callback == nullptr) return;
  char text[kDebugTextMax + 1];
  std::vsnprintf(text, sizeof text, format, args);
  text[kDebugTextMax] = '\0';
  // The host's code must not undo or replace a failure that the call in
  // progress has already recorded (see KeepLastError).
  KeepLastError keep;
  sink.callback(text, sink.user);
}

}  // namespace

// The exit line with the result. Called by CheckPrintExit() while the object
// is still the derived type, and only while an exit line is due.
//
// A null text, which the command exports always return, shows as a bare
// `null`, so that it cannot be mistaken for the text "null", which is quoted.
template <class T>
void CDebugSentryWithReturn<T>::PrintExit() {
  if (mExitPrinted) return;
  if constexpr (std::is_same_v<T, const char*>) {
    const char* result = *mResult;
    if (result == nullptr) {
      mHandler->DebugOutputInHandler(0, false, true, mFunction, mFile, mLine,
                                     "<- %s [returning null]", mFunction);
    } else {
      mHandler->DebugOutputInHandler(0, false, true, mFunction, mFile, mLine,
                                     "<- %s [returning \"%s\"]", mFunction, result);
    }
  } else {
    mHandler->DebugOutputInHandler(0, false, true, mFunction, mFile, mLine, "<- %s [returning %d]",
                                   mFunction, static_cast<int>(*mResult));
  }
  mExitPrinted = true;
}

template <class T>
CDebugSentryWithReturn<T>::~CDebugSentryWithReturn() {
  // Here the object is still a CDebugSentryWithReturn, so the exit line is
  // ours; the base destructor then finds it written. Nothing here throws.
  CheckPrintExit();
}

template class CDebugSentryWithReturn<int>;
template class CDebugSentryWithReturn<spifns_xap_state>;
template class CDebugSentryWithReturn<const char*>;

void FullDebug_Load() {
  const char* value = platform::ReadEnvironment("SPIDEBUG_FULL");
  g_full_debug =
      value != nullptr && (EqualsIgnoringCase(value, "ON") || EqualsIgnoringCase(value, "TRUE"));
}

void DebugPrint(const DebugSink& sink, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  Deliver(sink, format, args);
  va_end(args);
}

void FullDebugPrintText(const DebugSink& sink, const char* format, ...) {
  if (!g_full_debug) return;
  std::va_list args;
  va_start(args, format);
  Deliver(sink, format, args);
  va_end(args);
}

// Formatted only when a callback will receive it.
void StreamTraceScope::Say(const char* mark) const {
  if (sink_.callback == nullptr) return;
  FullDebugPrint(sink_, "%s%s", mark, name_ != nullptr ? name_ : "");
}

}  // namespace lodera
