// Trace scopes and the per-stream debug texts.
//
// Two channels: the trace library (scopes with entry and exit lines), and
// each stream's DebugSink, through which the layers hand texts to the host's
// callback. FullDebugPrint and StreamTraceScope only speak while the full
// debug switch ("SPIDEBUG_FULL" = ON or TRUE at load) is on.
#pragma once

#include <lodera/spifns.h>

#include "api/last_error.h"
#include "ostrane.h"

namespace lodera {

inline constexpr CMessageHandler::GroupEnum kTraceGroup = CMessageHandler::eGroupSpi;
inline constexpr const char* kApiSourceFile = ".\\lodera";
inline constexpr const char* kDeviceSourceFile = ".\\tovik";
inline constexpr int kDebugTextMax = 255;

// CTheMsgHnd::Instance(), then the group-101 handler for `name`. Inline: it
// runs for every trace scope, several times per piece of a sequence.
inline CMessageHandler* TraceHandler(const char* name) {
  CTheMsgHnd::Instance();
  return &CTheMsgHnd::GetAppropriateHandler(kTraceGroup, name, false);
}

// A trace scope whose exit line carries the traced function's result, read
// when the scope ends: "<- name [returning 1]" for int and spifns_xap_state,
// "<- name [returning \"text\"]" for const char*, and "<- name [returning
// null]" (no quotes) for a null text.
template <class T>
class CDebugSentryWithReturn : public CDebugSentry {
 public:
  CDebugSentryWithReturn(CMessageHandler* handler, unsigned long line, const char* file,
                         const char* function, const T* result)
      : CDebugSentry(handler, line, file, function), mResult(result) {}
  ~CDebugSentryWithReturn() override;
  void PrintExit() override;

 private:
  const T* mResult;
};

extern template class CDebugSentryWithReturn<int>;
extern template class CDebugSentryWithReturn<spifns_xap_state>;
extern template class CDebugSentryWithReturn<const char*>;

// A trace scope as every layer opens it: CTheMsgHnd::Instance(), the handler
// look-up and the sentry, whether tracing is on or not. What the trace module
// does with them is its own business (a module that traces by other means
// than its switch still sees every scope); the saving while tracing is off
// lies in formatting nothing, which the module and PrintExit see to.
template <class Sentry>
class TraceScope : public Sentry {
 public:
  template <class... Rest>
  TraceScope(const char* name, unsigned long line, const char* file, const Rest&... rest)
      : Sentry(TraceHandler(name), line, file, name, rest...) {}
};

// Opens a plain scope named `name` for the rest of the block (API layer).
#define LODERA_TRACE_SCOPE(name) \
  ::lodera::TraceScope<::CDebugSentry> lodera_trace_scope_(name, __LINE__, ::lodera::kApiSourceFile)
// Opens a scope whose exit line shows *result_ptr.
#define LODERA_TRACE_SCOPE_RETURN(type, name, result_ptr)                           \
  ::lodera::TraceScope<::lodera::CDebugSentryWithReturn<type>> lodera_trace_scope_( \
      name, __LINE__, ::lodera::kApiSourceFile, result_ptr)

using DebugCallback = spifns_debug_callback;

// The host callback of one stream and its user datum; not owned.
struct DebugSink {
  DebugCallback callback = nullptr;
  void* user = nullptr;
  void Set(DebugCallback new_callback, void* new_user) {
    callback = new_callback;
    user = new_user;
  }
};

namespace detail {
// The full debug switch: set by FullDebug_Load at load step 1, only read
// afterwards (inline, so that with it off a device-layer scope costs one test).
extern bool g_full_debug;
}  // namespace detail

// Whether full debug output is on; fixed at load.
inline bool FullDebugEnabled() {
  return detail::g_full_debug;
}
// Load step 1: reads "SPIDEBUG_FULL".
void FullDebug_Load();

// Formats at most 255 characters and hands them to the sink's callback; a
// sink without callback formats nothing.
void DebugPrint(const DebugSink& sink, const char* format, ...) LODERA_PRINTF(2, 3);

// FullDebugPrint(sink, format, ...): as DebugPrint, only while full debug
// output is on. A macro so that the switch is tested in place: with it off
// (the usual case, and several times per piece of a sequence) nothing is
// called and no argument is evaluated. The texts are checked as printf
// formats at every use, through FullDebugPrintText.
#define FullDebugPrint(sink, ...) \
  (::lodera::FullDebugEnabled() ? ::lodera::FullDebugPrintText((sink), __VA_ARGS__) : void())
// DebugPrint for FullDebugPrint once the switch was found on.
void FullDebugPrintText(const DebugSink& sink, const char* format, ...) LODERA_PRINTF(2, 3);

// Device-layer scope: "[IN ]name" on entry and "[OUT]name" on exit through
// FullDebugPrint on the sink. It keeps `name` itself, not a copy, and formats
// nothing unless full debug output is on and the sink has a callback; every
// name is a literal of the operation that opens the scope.
class StreamTraceScope {
 public:
  StreamTraceScope(const DebugSink& sink, const char* name) : sink_(sink), name_(name) {
    if (FullDebugEnabled()) Say("[IN ]");
  }
  ~StreamTraceScope() {
    if (FullDebugEnabled()) Say("[OUT]");
  }
  StreamTraceScope(const StreamTraceScope&) = delete;
  StreamTraceScope& operator=(const StreamTraceScope&) = delete;

 private:
  // "[IN ]name" or "[OUT]name" to the sink's callback, if it has one.
  void Say(const char* mark) const;

  const DebugSink& sink_;
  const char* name_;
};

}  // namespace lodera
