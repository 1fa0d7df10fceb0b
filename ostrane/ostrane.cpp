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
//   [4711]     Tovik fw version: 512 (0x200)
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
// writes less instead. No trace write ends or stops the host either: a write
// that fails or is cut short (a full disk, the file-size limit, a FIFO whose
// reader left) is taken back out of the file and ends tracing, with one line
// on standard error.
#include <algorithm>
#include <atomic>
#include <charconv>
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
#include <system_error>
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

// The length of the UTF-8 sequence at `p`, or 0 when it is not one (a stray
// or overlong byte, a surrogate, a cut sequence: the text ends with a 0).
std::size_t Utf8Length(const unsigned char* p) {
  const auto follows = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return follows(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= low && p[1] <= high && follows(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= low && p[1] <= high && follows(p[2]) && follows(p[3]) ? 4 : 0;
  }
  return 0;
}

// `text` as the inside of a JSON string, cut to fit `room` (always ended)
// between whole characters. JSON must be UTF-8, and names (a program's, a
// host's texts) need not be: a byte that is not part of a UTF-8 sequence is
// written as the character of the same number (\u0080 to \u00ff).
std::size_t JsonEscape(char* out, std::size_t room, const char* text) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t used = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    char escaped[7];
    std::size_t length = 0;
    std::size_t taken = 1;
    const std::size_t sequence = Utf8Length(p);
    if (*p == '"' || *p == '\\') {
      escaped[0] = '\\';
      escaped[1] = static_cast<char>(*p);
      length = 2;
    } else if (*p < 0x20 || sequence == 0) {
      escaped[0] = '\\';
      escaped[1] = 'u';
      escaped[2] = '0';
      escaped[3] = '0';
      escaped[4] = kHex[*p >> 4];
      escaped[5] = kHex[*p & 15];
      length = 6;
    } else {
      std::memcpy(escaped, p, sequence);
      length = sequence;
      taken = sequence;
    }
    if (used + length + 1 > room) break;
    std::memcpy(out + used, escaped, length);
    used += length;
    p += taken;
  }
  if (room > 0) out[used] = '\0';
  return used;
}

// Cuts the line breaks off the end of a formatted text: the text trace ends
// every line itself, and a text's own break would leave an empty line
// without a thread.
void TrimLineBreaks(char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
    text[--length] = '\0';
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

// An event's time as a JSON number, "%.3f" as the C locale writes it: a
// host's locale with a decimal comma must not make the timeline unreadable.
struct EventTime {
  EventTime() {
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof text - 1, MicrosecondsNow(), std::chars_format::fixed, 3);
    *(end.ec == std::errc() ? end.ptr : text) = '\0';
  }
  char text[48];
};

// Per-thread state, touched only while tracing is on.
thread_local int t_depth = 0;
// Scopes that were open in the parent when this thread forked the process:
// their ends (the next ones at depth 0) are not this process's to write.
thread_local int t_inherited_scopes = 0;

struct ProfileSpan {
  const CMessageHandler* handler;
  Clock::time_point start;
  bool inherited;  // started in the parent before a fork
};
thread_local ProfileSpan t_spans[kProfileDepth];
thread_local int t_span_count = 0;

// The exit line of the innermost scope, kept for its slice's end.
thread_local char t_exit_text[256];
thread_local bool t_exit_due = false;

// The thread the timeline has named (a forked child's thread gets a new id).
thread_local unsigned long t_named_thread = 0;

// Whether the innermost scope ending now was opened before a fork.
bool EndingInheritedScope() {
  return t_depth == 0 && t_inherited_scopes > 0;
}

// One line on standard error for the host's user, in one write that can
// neither raise a signal nor take a lock that a fork could leave held.
OSTRANE_PRINTF(1, 2) void Say(const char* format, ...) {
  char line[768];
  std::va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  std::size_t length = std::min(static_cast<std::size_t>(n), sizeof line - 2);
  line[length++] = '\n';
  const ostrane::OpenedFile error = ostrane::StandardError();
  std::size_t done = 0;
  ostrane::Append(error.file, error.kind, line, length, done);
}

// How a timeline file ends, seen before the first event of a process is
// appended to it.
enum class TimelineEnd {
  kEmpty,    // nothing yet: the array is opened
  kWhole,    // the last line is a whole event
  kTorn,     // the last event was cut short; the file is cut back before it
  kForeign,  // not a timeline this module wrote: left alone
};

// Whether `line` (`length` bytes, no line break) is one whole JSON object
// as this module writes them. `extra` is what follows the object: 0 when
// nothing, 1 when a lone ",", -1 when anything else or the object is cut.
bool WholeObject(const char* line, std::size_t length, int& extra) {
  extra = -1;
  if (length == 0 || line[0] != '{') return false;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = line[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      const std::size_t rest = length - i - 1;
      if (rest == 0) extra = 0;
      if (rest == 1 && line[i + 1] == ',') extra = 1;
      return true;
    }
  }
  return false;
}

// Looks at the end of a timeline of `size` bytes; for kTorn, `cut` is the
// size to cut it back to (0: not even the first event is whole).
TimelineEnd LookAtTimelineEnd(ostrane::FileHandle file, std::int64_t size, std::int64_t& cut) {
  if (size <= 0) return TimelineEnd::kEmpty;
  // Every event this module writes is shorter than kLineMax.
  char tail[3 * kLineMax];
  const std::int64_t want = std::min<std::int64_t>(size, static_cast<std::int64_t>(sizeof tail));
  const std::int64_t tail_at = size - want;
  if (ostrane::ReadAt(file, tail_at, tail, static_cast<std::size_t>(want)) !=
      static_cast<std::size_t>(want)) {
    return TimelineEnd::kForeign;
  }
  std::int64_t line_at = -1;  // the offset of the last line, in the file
  for (std::int64_t i = want - 1; i >= 0; --i) {
    if (tail[i] == '\n') {
      line_at = tail_at + i + 1;
      break;
    }
  }
  if (line_at < 0) {
    if (tail_at > 0) return TimelineEnd::kForeign;
    line_at = 0;
  }
  const char* line = tail + (line_at - tail_at);
  std::size_t length = static_cast<std::size_t>(size - line_at);
  if (line_at == 0) {
    // The first line: the array's bracket, then the first event.
    if (line[0] != '[') return TimelineEnd::kForeign;
    ++line;
    --length;
  } else if (line_at - tail_at < 2 || line[-2] != ',') {
    return TimelineEnd::kForeign;
  }
  int extra = -1;
  const bool whole = WholeObject(line, length, extra);
  if (whole && extra == 0) return TimelineEnd::kWhole;
  if (whole && extra == 1) {
    cut = size - 1;  // the "," of an event that did not follow
    return TimelineEnd::kTorn;
  }
  if (whole || (length > 0 && line[0] != '{')) return TimelineEnd::kForeign;
  cut = line_at == 0 ? 0 : line_at - 2;  // without its ",\n"
  return TimelineEnd::kTorn;
}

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

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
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

  // Writes one text line: thread id, `indent` levels, then the formatted
  // text, whose own line breaks become blanks (one line per event).
  OSTRANE_PRINTF(3, 0) void Line(int indent, const char* format, std::va_list args) {
    char line[kLineMax];
    int used = std::snprintf(line, sizeof line, "[%lu] ", ostrane::CurrentThreadId());
    std::size_t length = used > 0 ? static_cast<std::size_t>(used) : 0;
    if (indent > kIndentMax) indent = kIndentMax;
    for (int i = 0; i < indent; ++i) {
      line[length++] = ' ';
      line[length++] = ' ';
    }
    const std::size_t text_at = length;
    int text = std::vsnprintf(line + length, sizeof line - length - 1, format, args);
    if (text > 0) {
      length += static_cast<std::size_t>(text);
      if (length > sizeof line - 2) length = sizeof line - 2;
    }
    line[length] = '\0';
    TrimLineBreaks(line + text_at);
    length = std::strlen(line);
    for (std::size_t i = text_at; i < length; ++i) {
      if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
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
    const unsigned long pid = ostrane::TrackProcessId();
    const unsigned long tid = ostrane::CurrentThreadId();
    NameTracks(pid, tid);
    EventText event;
    event.Add(",\n{\"ph\":\"%s\",\"pid\":%lu,\"tid\":%lu,\"ts\":%s,\"cat\":\"%s\",\"name\":", phase,
              pid, tid, EventTime().text, category);
    event.AddString(name);
    if (phase[0] == 'i') event.Add(",\"s\":\"t\"");
    if (args != nullptr) event.Add(",\"args\":{%s}", args);
    event.Add("}");
    Write(event.data(), event.size());
  }

  // Around a fork: no lock of this module may be held in the child by a
  // thread that the child does not have, and the forking thread's open
  // scopes and spans belong to the parent.
  static void BeforeFork() {
    g_tracer_for_fork->handlers_lock_.lock();
    g_tracer_for_fork->write_lock_.lock();
  }
  static void AfterForkInParent() {
    g_tracer_for_fork->write_lock_.unlock();
    g_tracer_for_fork->handlers_lock_.unlock();
  }
  static void AfterForkInChild() {
    AfterForkInParent();
    t_inherited_scopes += t_depth;
    t_depth = 0;
    for (int i = 0; i < t_span_count; ++i) t_spans[i].inherited = true;
    t_exit_due = false;
  }

 private:
  void Open() {
    const char* target = ostrane::Environment("OSTRANE_TRACE");
    if (target == nullptr || *target == '\0') return;
    std::snprintf(target_, sizeof target_, "%s", target);
    ostrane::OpenedFile opened;
    if (std::strcmp(target, "stderr") == 0) {
      opened = ostrane::StandardError();
      own_file_ = false;
    } else {
      const std::size_t length = std::strlen(target);
      timeline_ = length > 5 && std::strcmp(target + length - 5, ".json") == 0;
      opened = ostrane::OpenAppend(target);
    }
    if (opened.file == ostrane::kNoFile) {
      Say("ostrane: cannot trace to %s (%s); tracing stays off", target_, opened.why);
      return;
    }
    file_ = opened.file;
    kind_ = opened.kind;
    if (own_file_ && !Begin()) {
      ostrane::Close(file_);
      file_ = ostrane::kNoFile;
      return;
    }
    g_tracer_for_fork = this;
    ostrane::AtFork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    writing_ = true;
    enabled_ = true;
    CTheMsgHnd::mDebugActivated = true;
  }

  // What a process writes first to a file of its own: a timeline's opening
  // bracket (when the file has none yet) and the process's name, or a line
  // break after a torn text line. Refuses a file that this module cannot
  // append to whole.
  bool Begin() {
    if (kind_ == ostrane::FileKind::kStream) {
      if (!timeline_) return true;
      // What a FIFO carried before cannot be read back, so a second
      // process could not know whether the array is open already.
      if (!ostrane::ClaimStream(file_)) {
        Say("ostrane: %s already carries another process's timeline; tracing stays off (a FIFO "
            "takes one process and its children)",
            target_);
        return false;
      }
      EventText first;
      first.Add("[");
      AddProcessName(first, ostrane::TrackProcessId());
      return WriteFirst(first.data(), first.size());
    }
    // The look at the file's end and the first write are one step for all
    // processes, so that exactly one of them opens the array.
    const bool locked = ostrane::LockFile(file_);
    bool begun = BeginRegular();
    if (locked) ostrane::UnlockFile(file_);
    return begun;
  }

  bool BeginRegular() {
    std::int64_t size = ostrane::FileSize(file_);
    if (!timeline_) {
      char last = '\n';
      if (size > 0 && ostrane::ReadAt(file_, size - 1, &last, 1) == 1 && last != '\n') {
        return WriteFirst("\n", 1);
      }
      return true;
    }
    std::int64_t cut = 0;
    switch (LookAtTimelineEnd(file_, size, cut)) {
      case TimelineEnd::kEmpty:
      case TimelineEnd::kWhole:
        break;
      case TimelineEnd::kTorn:
        if (!ostrane::CutTo(file_, cut)) {
          Say("ostrane: %s ends in a cut event that cannot be taken out; tracing stays off",
              target_);
          return false;
        }
        Say("ostrane: %s ended in a cut event; it was taken out", target_);
        size = cut;
        break;
      case TimelineEnd::kForeign:
        Say("ostrane: %s does not end in a timeline event; tracing stays off (remove it or name "
            "another file)",
            target_);
        return false;
    }
    EventText first;
    first.Add(size > 0 ? ",\n" : "[");
    AddProcessName(first, ostrane::TrackProcessId());
    return WriteFirst(first.data(), first.size());
  }

  bool WriteFirst(const char* data, std::size_t size) {
    std::size_t done = 0;
    const ostrane::WriteOutcome outcome = ostrane::Append(file_, kind_, data, size, done);
    if (outcome == ostrane::WriteOutcome::kWhole) {
      named_process_ = ostrane::TrackProcessId();
      return true;
    }
    TakeBack(done);
    Say("ostrane: cannot write to %s (%s); tracing stays off", target_, Why(outcome));
    return false;
  }

  static const char* Why(ostrane::WriteOutcome outcome) {
    return outcome == ostrane::WriteOutcome::kTooBig ? "the process's file-size limit"
                                                     : "the file takes no more";
  }

  // Cuts the `done` bytes of a write that failed half-way back out of a
  // regular file, under its lock.
  void TakeBack(std::size_t done) {
    if (done == 0 || kind_ != ostrane::FileKind::kRegular || !own_file_) return;
    const std::int64_t size = ostrane::FileSize(file_);
    if (size >= static_cast<std::int64_t>(done)) {
      ostrane::CutTo(file_, size - static_cast<std::int64_t>(done));
    }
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
          pid, tid, tid == ostrane::CurrentProcessId() ? "main" : "thread", tid);
      Write(event.data(), event.size());
    }
  }

  // One write per line or event, so that neither ever mixes with another
  // thread's or process's. A write that fails ends tracing: what it got
  // into the file is taken back out, so the file keeps only whole events.
  void Write(const char* data, std::size_t size) {
    std::lock_guard<std::mutex> hold(write_lock_);
    if (!writing_) return;
    const bool locked =
        own_file_ && kind_ == ostrane::FileKind::kRegular && ostrane::LockFile(file_);
    std::size_t done = 0;
    const ostrane::WriteOutcome outcome = ostrane::Append(file_, kind_, data, size, done);
    if (outcome != ostrane::WriteOutcome::kWhole) {
      // Without the lock another process may have appended since.
      if (locked) TakeBack(done);
      writing_ = false;
      enabled_ = false;
      if (own_file_) Say("ostrane: cannot write to %s (%s); tracing stops", target_, Why(outcome));
    }
    if (locked) ostrane::UnlockFile(file_);
  }

  static Tracer* g_tracer_for_fork;

  std::atomic<bool> enabled_{false};
  bool timeline_ = false;
  bool own_file_ = true;  // false for standard error, which the host owns
  char target_[512] = {};
  ostrane::FileHandle file_ = ostrane::kNoFile;
  ostrane::FileKind kind_ = ostrane::FileKind::kRegular;
  std::atomic<unsigned long> named_process_{0};
  // Guards handlers_. Taken with no other lock of this module held.
  std::mutex handlers_lock_;
  std::map<HandlerKey, std::unique_ptr<HandlerEntry>> handlers_;
  // Guards writing_ and keeps the threads' writes apart, around the file's
  // own lock, which is taken only while this is held. Taken with no other
  // lock of this module held.
  std::mutex write_lock_;
  bool writing_ = false;
};

Tracer* Tracer::g_tracer_for_fork = nullptr;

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
  // The exit line of a scope that the parent opened before forking.
  if (is_exit && EndingInheritedScope()) return;
  std::va_list args;
  va_start(args, format);
  Guarded([&] {
    if (g_tracer.timeline()) {
      char text[sizeof t_exit_text];
      std::vsnprintf(text, sizeof text, format, args);
      TrimLineBreaks(text);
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
        if (timeline && !t_spans[t_span_count].inherited) {
          g_tracer.Event("E", t_spans[t_span_count].handler->name_, "profile", nullptr);
        }
      }
      t_spans[t_span_count++] = ProfileSpan{this, now, false};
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
          // Spans started inside this one and never ended end with it; those
          // that the parent started before a fork are not this process's.
          for (int open = t_span_count - 1; open >= i; --open) {
            if (t_spans[open].inherited) continue;
            g_tracer.Event("E", t_spans[open].handler->name_, "profile", nullptr);
          }
        } else if (!t_spans[i].inherited) {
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
  if (EndingInheritedScope()) {
    // Opened by the parent before it forked this process: its end is the
    // parent's to write.
    --t_inherited_scopes;
    return;
  }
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
  if (g_tracer.enabled() && !g_tracer.timeline() && !EndingInheritedScope()) {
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
