// Ostrane: the trace library. Tracing is switched on once, when the module is
// loaded, by OSTRANE_TRACE, and stays as it is for the life of the module:
//
//   stderr       text lines on standard error
//   FILE.json    a timeline in the trace-event format that trace viewers open
//                (see "The timeline" below)
//   FILE         text lines appended to FILE
//
// A text line carries the system id of the thread that wrote it and two
// blanks of indentation per trace scope that is open on that thread:
//
//   [4711] -> spifns_stream_init (.\lodera:120)
//   [4711]   -> Tovik_Stream_GetVersion (.\tovik:88)
//   [4711]     firmware version 2.6
//   [4711]   <- Tovik_Stream_GetVersion
//   [4711] <- spifns_stream_init [returning 0]
//   [4711] profile start Tovik_Command
//   [4711] profile end Tovik_Command: 812 us
//
// While tracing is off every entry point tests one flag and returns: no
// formatting, no locking, no allocation, and handler look-ups all answer with
// one shared idle handler.
//
// No entry point lets an exception out: the host is C, and a trace call
// that cannot do its work (no memory for a new handler, a lock that fails)
// writes less instead.
#include <algorithm>
#include <atomic>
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

// Longest line or timeline event written; longer texts are cut, and a line
// keeps its line break.
constexpr std::size_t kLineMax = 2048;
// Indentation stops growing here so that runaway nesting cannot eat a line.
constexpr int kIndentMax = 32;
// Profile spans open at once on one thread; a deeper start replaces the top.
constexpr int kProfileDepth = 8;

// Runs `body`, swallowing whatever it throws.
template <class Body>
void Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// A handler with the name it answers to. Built whole before it enters the
// map, whose key views `name`, so that a failed allocation leaves the map as
// it was.
struct HandlerEntry {
  HandlerEntry(CMessageHandler::GroupEnum group, std::string_view wanted)
      : name(wanted), handler(group, name.c_str()) {}
  std::string name;
  CMessageHandler handler;
};

struct HandlerKey {
  int group;
  std::string_view name;
  bool operator<(const HandlerKey& other) const {
    if (group != other.group) return group < other.group;
    return name < other.name;
  }
};

// ---------------------------------------------------------------------------
// The timeline
//
// The file is a JSON array of trace events, one per line, that every process
// appends to in single writes: the process that creates the file writes the
// opening bracket with its first event, and each later event is written as
// ",\n{...}". The array is never closed, because another process may still
// append to it; trace viewers accept an array without its closing bracket,
// and a process that ends without unloading leaves every event it wrote
// whole. A strict JSON reader parses the file after appending "]".
//
// Each process is a track named after its program, each thread one below it:
// a traced call is a slice from its entry to its exit (with the result the
// exit line showed), a profile span (the driver exchange "Tovik_Command",
// the wait for the adapter's mutex "Tovik_Command mutex") a slice of its own,
// and other lines instant events.

// `text` as the inside of a JSON string, cut to fit `room` (always ended).
std::size_t JsonEscape(char* out, std::size_t room, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t used = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    char escaped[7];
    std::size_t length = 0;
    if (*p == '"' || *p == '\\') {
      escaped[0] = '\\';
      escaped[1] = static_cast<char>(*p);
      length = 2;
    } else if (*p < 0x20) {
      escaped[0] = '\\';
      escaped[1] = 'u';
      escaped[2] = '0';
      escaped[3] = '0';
      escaped[4] = kHex[*p >> 4];
      escaped[5] = kHex[*p & 15];
      length = 6;
    } else {
      escaped[0] = static_cast<char>(*p);
      length = 1;
    }
    if (used + length + 1 > room) break;
    std::memcpy(out + used, escaped, length);
    used += length;
  }
  if (room > 0) out[used] = '\0';
  return used;
}

// One event being built: appends formatted pieces, never past the buffer.
class EventText {
 public:
  OSTRANE_PRINTF(2, 3) void Add(const char* format, ...) {
    if (used_ >= sizeof text_) return;
    std::va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
    va_end(args);
    if (n > 0) used_ = std::min(used_ + static_cast<std::size_t>(n), sizeof text_ - 1);
  }
  void AddString(const char* text) {
    Add("\"");
    // Room is left for the event's end, so that a long text never cuts it.
    if (used_ + kTailRoom < sizeof text_) {
      used_ += JsonEscape(text_ + used_, sizeof text_ - used_ - kTailRoom, text);
    }
    Add("\"");
  }
  const char* data() const { return text_; }
  std::size_t size() const { return used_; }

 private:
  static constexpr std::size_t kTailRoom = 64;
  char text_[kLineMax];
  std::size_t used_ = 0;
};

double MicrosecondsNow() {
  return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

// Per-thread state, touched only while tracing is on.
thread_local int t_depth = 0;

struct ProfileSpan {
  const CMessageHandler* handler;
  Clock::time_point start;
};
thread_local ProfileSpan t_spans[kProfileDepth];
thread_local int t_span_count = 0;

// The exit line of the innermost scope, kept for its slice's end.
thread_local char t_exit_text[256];
thread_local bool t_exit_due = false;

// The thread the timeline has named (a forked child's thread gets a new id).
thread_local unsigned long t_named_thread = 0;

class Tracer {
 public:
  Tracer() {
    Guarded([this] { Open(); });
  }

  ~Tracer() {
    // Anything that still traces after this (a late destructor elsewhere)
    // sees tracing off and touches neither the file nor the handler map.
    enabled_ = false;
    CTheMsgHnd::mDebugActivated = false;
    ostrane::Close(file_);
    file_ = ostrane::kNoFile;
  }

  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  bool enabled() const { return enabled_; }
  bool timeline() const { return timeline_; }

  // The handler for `name`, or null when none could be made.
  CMessageHandler* Handler(CMessageHandler::GroupEnum group, const char* name) {
    std::string_view wanted = name != nullptr ? name : "";
    std::lock_guard<std::mutex> hold(handlers_lock_);
    auto found = handlers_.find(HandlerKey{group, wanted});
    if (found != handlers_.end()) return &found->second->handler;
    auto entry = std::make_unique<HandlerEntry>(group, wanted);
    HandlerKey key{group, entry->name};
    // Entries are never erased, so the handler lives as long as the module.
    return &handlers_.emplace(key, std::move(entry)).first->second->handler;
  }

  // Writes one text line: thread id, `indent` levels, then the formatted text.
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
    Write(line, length);
  }

  OSTRANE_PRINTF(3, 4) void LineF(int indent, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    Line(indent, format, args);
    va_end(args);
  }

  // One timeline event of phase `phase` ("B", "E", "i") named `name`, with
  // the members of `args` (already JSON, without braces) when not null.
  void Event(const char* phase, const char* name, const char* category, const char* args) {
    const unsigned long pid = ostrane::CurrentProcessId();
    const unsigned long tid = ostrane::CurrentThreadId();
    NameTracks(pid, tid);
    EventText event;
    event.Add(",\n{\"ph\":\"%s\",\"pid\":%lu,\"tid\":%lu,\"ts\":%.3f,\"cat\":\"%s\",\"name\":",
              phase, pid, tid, MicrosecondsNow(), category);
    event.AddString(name);
    if (phase[0] == 'i') event.Add(",\"s\":\"t\"");
    if (args != nullptr) event.Add(",\"args\":{%s}", args);
    event.Add("}");
    Write(event.data(), event.size());
  }

 private:
  void Open() {
    const char* target = std::getenv("OSTRANE_TRACE");
    if (target == nullptr || *target == '\0') return;
    if (std::strcmp(target, "stderr") == 0) {
      file_ = ostrane::StandardError();
    } else {
      const std::size_t length = std::strlen(target);
      timeline_ = length > 5 && std::strcmp(target + length - 5, ".json") == 0;
      if (timeline_) {
        // The first event of a new file is its creator's name.
        EventText first;
        first.Add("[");
        AddProcessName(first, ostrane::CurrentProcessId());
        bool created = false;
        file_ = ostrane::OpenAppendStartingWith(target, first.data(), first.size(), created);
        if (created) named_process_ = ostrane::CurrentProcessId();
      } else {
        file_ = ostrane::OpenAppend(target);
      }
      if (file_ == ostrane::kNoFile) {
        std::fprintf(stderr, "ostrane: cannot open trace file %s; tracing stays off\n", target);
        return;
      }
    }
    enabled_ = true;
    CTheMsgHnd::mDebugActivated = true;
  }

  static void AddProcessName(EventText& event, unsigned long pid) {
    char program[256];
    ostrane::ProgramName(program, sizeof program);
    event.Add("{\"ph\":\"M\",\"pid\":%lu,\"tid\":%lu,\"name\":\"process_name\",\"args\":{\"name\":",
              pid, pid);
    event.AddString(program);
    event.Add("}}");
  }

  // The process's and the thread's track names, once each (again in a
  // forked child, whose ids are new).
  void NameTracks(unsigned long pid, unsigned long tid) {
    if (named_process_.exchange(pid) != pid) {
      EventText event;
      event.Add(",\n");
      AddProcessName(event, pid);
      Write(event.data(), event.size());
    }
    if (t_named_thread != tid) {
      t_named_thread = tid;
      EventText event;
      event.Add(
          ",\n{\"ph\":\"M\",\"pid\":%lu,\"tid\":%lu,\"name\":\"thread_name\","
          "\"args\":{\"name\":\"%s %lu\"}}",
          pid, tid, tid == pid ? "main" : "thread", tid);
      Write(event.data(), event.size());
    }
  }

  // One write per line or event, so that neither ever mixes with another
  // thread's or process's.
  void Write(const char* data, std::size_t size) {
    if (file_ == ostrane::kNoFile) return;
    ostrane::Append(file_, data, size);
  }

  bool enabled_ = false;
  bool timeline_ = false;
  ostrane::FileHandle file_ = ostrane::kNoFile;
  std::atomic<unsigned long> named_process_{0};
  // Guards handlers_. Taken with no other lock of this module held.
  std::mutex handlers_lock_;
  std::map<HandlerKey, std::unique_ptr<HandlerEntry>> handlers_;
};

Tracer g_tracer;

// What every handler look-up returns while tracing is off, or when no
// handler of the name could be made.
CMessageHandler g_idle_handler(CMessageHandler::eGroupDefault, "");

const char* Text(const char* text) {
  return text != nullptr ? text : "?";
}

// The result of an exit line "<- NAME [returning VALUE]" as timeline
// arguments, or the whole line when it has another form.
void ExitArgs(char* out, std::size_t room, const char* exit_line) {
  static const char kMarker[] = " [returning ";
  const char* value = std::strstr(exit_line, kMarker);
  const std::size_t length = std::strlen(exit_line);
  char escaped[sizeof t_exit_text * 6];
  if (value != nullptr && length > 0 && exit_line[length - 1] == ']') {
    value += sizeof kMarker - 1;
    char result[sizeof t_exit_text];
    std::snprintf(result, sizeof result, "%.*s", static_cast<int>(exit_line + length - 1 - value),
                  value);
    JsonEscape(escaped, sizeof escaped, result);
    std::snprintf(out, room, "\"result\":\"%s\"", escaped);
  } else {
    JsonEscape(escaped, sizeof escaped, exit_line);
    std::snprintf(out, room, "\"exit\":\"%s\"", escaped);
  }
}

}  // namespace

CMessageHandler::CMessageHandler(GroupEnum group, const char* name)
    : group_(group), name_(name != nullptr ? name : "") {}

void CMessageHandler::DebugOutputInHandler(unsigned long /*level*/, bool /*is_entry*/, bool is_exit,
                                           const char* /*function*/, const char* /*file*/,
                                           unsigned long /*line*/, const char* format, ...) {
  if (!g_tracer.enabled() || format == nullptr) return;
  std::va_list args;
  va_start(args, format);
  Guarded([&] {
    if (g_tracer.timeline()) {
      char text[sizeof t_exit_text];
      std::vsnprintf(text, sizeof text, format, args);
      if (is_exit) {
        // Ends the slice of the scope when its sentry goes.
        std::memcpy(t_exit_text, text, sizeof text);
        t_exit_due = true;
      } else {
        g_tracer.Event("i", text, "line", nullptr);
      }
      return;
    }
    // An exit line stands at the level of the entry line of its scope; the
    // scope itself is closed by its sentry's destructor.
    int indent = t_depth;
    if (is_exit && indent > 0) --indent;
    g_tracer.Line(indent, format, args);
  });
  va_end(args);
}

void CMessageHandler::DebugOutputProfile(unsigned long marker) {
  if (!g_tracer.enabled()) return;
  Guarded([&] {
    Clock::time_point now = Clock::now();
    const bool timeline = g_tracer.timeline();
    if (marker == 5) {
      if (t_span_count == kProfileDepth) {
        --t_span_count;
        if (timeline) g_tracer.Event("E", t_spans[t_span_count].handler->name_, "profile", nullptr);
      }
      t_spans[t_span_count++] = ProfileSpan{this, now};
      if (timeline) {
        g_tracer.Event("B", name_, "profile", nullptr);
      } else {
        g_tracer.LineF(t_depth, "profile start %s", name_);
      }
      return;
    }
    if (marker == 0) {
      for (int i = t_span_count - 1; i >= 0; --i) {
        if (t_spans[i].handler != this) continue;
        auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(now - t_spans[i].start).count();
        if (timeline) {
          // Spans started inside this one and never ended end with it.
          for (int open = t_span_count - 1; open >= i; --open) {
            g_tracer.Event("E", t_spans[open].handler->name_, "profile", nullptr);
          }
        } else {
          g_tracer.LineF(t_depth, "profile end %s: %lld us", name_,
                         static_cast<long long>(elapsed));
        }
        t_span_count = i;
        return;
      }
      if (timeline) {
        g_tracer.Event("i", "profile end without a start", "profile", nullptr);
      } else {
        g_tracer.LineF(t_depth, "profile end %s: no start", name_);
      }
      return;
    }
    if (timeline) {
      char text[128];
      std::snprintf(text, sizeof text, "profile marker %lu %s", marker, name_);
      g_tracer.Event("i", text, "profile", nullptr);
    } else {
      g_tracer.LineF(t_depth, "profile marker %lu %s", marker, name_);
    }
  });
}

CTheMsgHnd& CTheMsgHnd::Instance() {
  static CTheMsgHnd instance;
  return instance;
}

CMessageHandler& CTheMsgHnd::GetAppropriateHandler(CMessageHandler::GroupEnum group,
                                                   const char* name, bool /*create_private*/) {
  if (!g_tracer.enabled()) return g_idle_handler;
  CMessageHandler* handler = nullptr;
  Guarded([&] { handler = g_tracer.Handler(group, name); });
  return handler != nullptr ? *handler : g_idle_handler;
}

CDebugSentry::CDebugSentry(CMessageHandler* handler, unsigned long line, const char* file,
                           const char* function)
    : mHandler(handler), mLine(line), mExitPrinted(false), mFile(file), mFunction(function) {
  if (!g_tracer.enabled()) return;
  Guarded([&] {
    if (g_tracer.timeline()) {
      char args[512];
      char escaped[256];
      JsonEscape(escaped, sizeof escaped, Text(file));
      std::snprintf(args, sizeof args, "\"file\":\"%s\",\"line\":%lu", escaped, line);
      g_tracer.Event("B", Text(function), "call", args);
    } else {
      g_tracer.LineF(t_depth, "-> %s (%s:%lu)", Text(function), Text(file), line);
    }
  });
  ++t_depth;
}

CDebugSentry::~CDebugSentry() {
  if (!g_tracer.enabled()) return;
  CheckPrintExit();
  Guarded([&] {
    if (!g_tracer.timeline()) return;
    char args[sizeof t_exit_text * 6 + 16];
    if (t_exit_due) ExitArgs(args, sizeof args, t_exit_text);
    g_tracer.Event("E", Text(mFunction), "call", t_exit_due ? args : nullptr);
    t_exit_due = false;
  });
  if (t_depth > 0) --t_depth;
}

void CDebugSentry::PrintExit() {
  if (mExitPrinted) return;
  if (g_tracer.enabled() && !g_tracer.timeline()) {
    Guarded([&] { g_tracer.LineF(t_depth > 0 ? t_depth - 1 : 0, "<- %s", Text(mFunction)); });
  }
  mExitPrinted = true;
}

void CDebugSentry::CheckPrintExit() {
  // With tracing off no exit line is ever due, so a derived PrintExit is not
  // even called and formats nothing.
  if (mExitPrinted || !g_tracer.enabled()) return;
  PrintExit();
}
