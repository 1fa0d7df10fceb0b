// Ostrane: the trace library. One line per event, each carrying the system id
// of the thread that wrote it and two blanks of indentation per trace scope
// that is open on that thread:
//
//   [4711] -> spifns_stream_init (.\lodera:120)
//   [4711]   -> Tovik_Stream_GetVersion (.\tovik:88)
//   [4711]     firmware version 2.6
//   [4711]   <- Tovik_Stream_GetVersion
//   [4711] <- spifns_stream_init [returning 0]
//   [4711] profile start Tovik_Command
//   [4711] profile end Tovik_Command: 812 us
//
// Tracing is switched on once, when the module is loaded, by OSTRANE_TRACE
// ("stderr", or the path of a file to append to), and stays as it is for the
// life of the module. While it is off every entry point tests one flag and
// returns: no formatting, no locking, no allocation, and handler look-ups all
// answer with one shared idle handler.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "os.h"
#include "ostrane.h"

bool CTheMsgHnd::mDebugActivated = false;

namespace {

using Clock = std::chrono::steady_clock;

// Longest line written; longer texts are cut, the line break is always kept.
constexpr std::size_t kLineMax = 2048;
// Indentation stops growing here so that runaway nesting cannot eat a line.
constexpr int kIndentMax = 32;
// Profile spans open at once on one thread; a deeper start replaces the top.
constexpr int kProfileDepth = 8;

struct HandlerKey {
  int group;
  std::string name;
};

struct HandlerKeyView {
  int group;
  std::string_view name;
};

struct HandlerKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.group != b.group) return a.group < b.group;
    return std::string_view(a.name) < std::string_view(b.name);
  }
};

class Tracer {
 public:
  Tracer() {
    const char* target = std::getenv("OSTRANE_TRACE");
    if (target == nullptr || *target == '\0') return;
    if (std::strcmp(target, "stderr") == 0) {
      file_ = stderr;
    } else {
      file_ = std::fopen(target, "a");
      if (file_ == nullptr) {
        std::fprintf(stderr, "ostrane: cannot open trace file %s; tracing stays off\n", target);
        return;
      }
      owns_file_ = true;
    }
    enabled_ = true;
    CTheMsgHnd::mDebugActivated = true;
  }

  ~Tracer() {
    // Anything that still traces after this (a late destructor elsewhere)
    // sees tracing off and touches neither the file nor the handler map.
    enabled_ = false;
    CTheMsgHnd::mDebugActivated = false;
    if (owns_file_) std::fclose(file_);
    file_ = nullptr;
  }

  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  bool enabled() const { return enabled_; }

  CMessageHandler& Handler(CMessageHandler::GroupEnum group, const char* name) {
    std::string_view wanted = name != nullptr ? name : "";
    std::lock_guard<std::mutex> hold(handlers_lock_);
    auto found = handlers_.find(HandlerKeyView{group, wanted});
    if (found == handlers_.end()) {
      found = handlers_.emplace(HandlerKey{group, std::string(wanted)}, nullptr).first;
      // The handler names itself with the map's own copy of the name, which
      // lives as long as the entry, and entries are never erased.
      found->second = std::make_unique<CMessageHandler>(group, found->first.name.c_str());
    }
    return *found->second;
  }

  // Writes one line: thread id, `indent` levels, then the formatted text.
  OSTRANE_PRINTF(3, 0) void Line(int indent, const char* format, std::va_list args) {
    char line[kLineMax];
    int used = std::snprintf(line, sizeof line, "[%lu] ", ostrane::CurrentThreadId());
    std::size_t length = used > 0 ? static_cast<std::size_t>(used) : 0;
    if (indent > kIndentMax) indent = kIndentMax;
    for (int i = 0; i < indent; ++i) {
      line[length++] = ' ';
      line[length++] = ' ';
    }
    int text = std::vsnprintf(line + length, sizeof line - length - 1, format, args);
    if (text > 0) {
      length += static_cast<std::size_t>(text);
      if (length > sizeof line - 2) length = sizeof line - 2;
    }
    line[length++] = '\n';
    // One write per line, so that lines of different threads never mix.
    std::lock_guard<std::mutex> hold(output_lock_);
    if (file_ == nullptr) return;
    std::fwrite(line, 1, length, file_);
    std::fflush(file_);
  }

  OSTRANE_PRINTF(3, 4) void LineF(int indent, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Line(indent, format, args);
    va_end(args);
  }

 private:
  bool enabled_ = false;
  bool owns_file_ = false;
  std::FILE* file_ = nullptr;
  // Guards writes to file_. Taken with no other lock of this module held.
  std::mutex output_lock_;
  // Guards handlers_. Taken with no other lock of this module held.
  std::mutex handlers_lock_;
  std::map<HandlerKey, std::unique_ptr<CMessageHandler>, HandlerKeyLess> handlers_;
};

Tracer g_tracer;

// What every handler look-up returns while tracing is off.
CMessageHandler g_idle_handler(CMessageHandler::eGroupDefault, "");

// Per-thread state, touched only while tracing is on.
thread_local int t_depth = 0;

struct ProfileSpan {
  const CMessageHandler* handler;
  Clock::time_point start;
};
thread_local ProfileSpan t_spans[kProfileDepth];
thread_local int t_span_count = 0;

const char* Text(const char* text) {
  return text != nullptr ? text : "?";
}

}  // namespace

CMessageHandler::CMessageHandler(GroupEnum group, const char* name)
    : group_(group), name_(name != nullptr ? name : "") {}

void CMessageHandler::DebugOutputInHandler(unsigned long /*level*/, bool /*is_entry*/, bool is_exit,
                                           const char* /*function*/, const char* /*file*/,
                                           unsigned long /*line*/, const char* format, ...) {
  if (!g_tracer.enabled() || format == nullptr) return;
  // An exit line stands at the level of the entry line of its scope; the
  // scope itself is closed by its sentry's destructor.
  int indent = t_depth;
  if (is_exit && indent > 0) --indent;
  std::va_list args;
  va_start(args, format);
  g_tracer.Line(indent, format, args);
  va_end(args);
}

void CMessageHandler::DebugOutputProfile(unsigned long marker) {
  if (!g_tracer.enabled()) return;
  Clock::time_point now = Clock::now();
  if (marker == 5) {
    if (t_span_count == kProfileDepth) --t_span_count;
    t_spans[t_span_count++] = ProfileSpan{this, now};
    g_tracer.LineF(t_depth, "profile start %s", name_);
    return;
  }
  if (marker == 0) {
    for (int i = t_span_count - 1; i >= 0; --i) {
      if (t_spans[i].handler != this) continue;
      auto elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(now - t_spans[i].start).count();
      t_span_count = i;
      g_tracer.LineF(t_depth, "profile end %s: %lld us", name_, static_cast<long long>(elapsed));
      return;
    }
    g_tracer.LineF(t_depth, "profile end %s: no start", name_);
    return;
  }
  g_tracer.LineF(t_depth, "profile marker %lu %s", marker, name_);
}

CTheMsgHnd& CTheMsgHnd::Instance() {
  static CTheMsgHnd instance;
  return instance;
}

CMessageHandler& CTheMsgHnd::GetAppropriateHandler(CMessageHandler::GroupEnum group,
                                                   const char* name, bool /*create_private*/) {
  if (!g_tracer.enabled()) return g_idle_handler;
  return g_tracer.Handler(group, name);
}

CDebugSentry::CDebugSentry(CMessageHandler* handler, unsigned long line, const char* file,
                           const char* function)
    : mHandler(handler), mLine(line), mExitPrinted(false), mFile(file), mFunction(function) {
  if (!g_tracer.enabled()) return;
  g_tracer.LineF(t_depth, "-> %s (%s:%lu)", Text(function), Text(file), line);
  ++t_depth;
}

CDebugSentry::~CDebugSentry() {
  if (!g_tracer.enabled()) return;
  CheckPrintExit();
  if (t_depth > 0) --t_depth;
}

void CDebugSentry::PrintExit() {
  if (mExitPrinted) return;
  if (g_tracer.enabled()) g_tracer.LineF(t_depth > 0 ? t_depth - 1 : 0, "<- %s", Text(mFunction));
  mExitPrinted = true;
}

void CDebugSentry::CheckPrintExit() {
  // With tracing off no exit line is ever due, so a derived PrintExit is not
  // even called and formats nothing.
  if (mExitPrinted || !g_tracer.enabled()) return;
  PrintExit();
}
