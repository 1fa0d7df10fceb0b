// A trace module of its own in place of Ostrane, built under Ostrane's file
// name: the kind a separate trace library exists for. It never sets
// CTheMsgHnd::mDebugActivated, and it traces every sentry it is given, so it
// sees exactly the trace calls that Lodera makes whatever the switch says. A
// test finds what it saw through standin_trace_seen().
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrane.h"

bool CTheMsgHnd::mDebugActivated = false;

namespace {

struct Handler {
  Handler(CMessageHandler::GroupEnum group, const std::string& wanted)
      : name(wanted), handler(group, name.c_str()) {}
  std::string name;
  CMessageHandler handler;
};

struct Seen {
  std::mutex lock;
  long look_ups = 0;
  long instances = 0;
  long sentries_built = 0;
  long sentries_ended = 0;
  long profile_calls = 0;
  std::vector<std::string> names;  // in the order the sentries were built
  std::vector<std::string> lines;  // what DebugOutputInHandler was given, formatted
  std::map<std::string, std::unique_ptr<Handler>> handlers;
};

// What a test has the module do after each line it is given, outside its
// lock: to act at a precise point of a call, after its exit line.
using LineHook = void (*)(const char* line);
std::atomic<LineHook> g_line_hook{nullptr};

Seen& TheSeen() {
  static Seen* seen = new Seen;  // outlives every late trace call
  return *seen;
}

}  // namespace

extern "C" OSTRANE_API void standin_trace_seen(long* counts, std::vector<std::string>* names,
                                               std::vector<std::string>* lines) {
  Seen& seen = TheSeen();
  std::lock_guard<std::mutex> hold(seen.lock);
  counts[0] = seen.instances;
  counts[1] = seen.look_ups;
  counts[2] = seen.sentries_built;
  counts[3] = seen.sentries_ended;
  counts[4] = seen.profile_calls;
  *names = seen.names;
  *lines = seen.lines;
}

extern "C" OSTRANE_API void standin_on_line(LineHook hook) {
  g_line_hook.store(hook);
}

CMessageHandler::CMessageHandler(GroupEnum group, const char* name) : group_(group), name_(name) {}

void CMessageHandler::DebugOutputInHandler(unsigned long, bool, bool, const char*, const char*,
                                           unsigned long, const char* format, ...) {
  char text[512];
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  {
    Seen& seen = TheSeen();
    std::lock_guard<std::mutex> hold(seen.lock);
    seen.lines.emplace_back(text);
  }
  if (LineHook hook = g_line_hook.load()) hook(text);
}

void CMessageHandler::DebugOutputProfile(unsigned long) {
  Seen& seen = TheSeen();
  std::lock_guard<std::mutex> hold(seen.lock);
  ++seen.profile_calls;
}

CTheMsgHnd& CTheMsgHnd::Instance() {
  static CTheMsgHnd instance;
  Seen& seen = TheSeen();
  std::lock_guard<std::mutex> hold(seen.lock);
  ++seen.instances;
  return instance;
}

CMessageHandler& CTheMsgHnd::GetAppropriateHandler(CMessageHandler::GroupEnum group,
                                                   const char* name, bool) {
  Seen& seen = TheSeen();
  std::lock_guard<std::mutex> hold(seen.lock);
  ++seen.look_ups;
  const std::string key = name != nullptr ? name : "";
  std::unique_ptr<Handler>& entry = seen.handlers[key];
  if (entry == nullptr) entry = std::make_unique<Handler>(group, key);
  return entry->handler;
}

CDebugSentry::CDebugSentry(CMessageHandler* handler, unsigned long line, const char* file,
                           const char* function)
    : mHandler(handler), mLine(line), mExitPrinted(false), mFile(file), mFunction(function) {
  Seen& seen = TheSeen();
  std::lock_guard<std::mutex> hold(seen.lock);
  ++seen.sentries_built;
  seen.names.emplace_back(function != nullptr ? function : "(null)");
}

CDebugSentry::~CDebugSentry() {
  CheckPrintExit();
  Seen& seen = TheSeen();
  std::lock_guard<std::mutex> hold(seen.lock);
  ++seen.sentries_ended;
}

void CDebugSentry::PrintExit() {
  if (mExitPrinted) return;
  mHandler->DebugOutputInHandler(0, false, true, mFunction, mFile, mLine, "<- %s", mFunction);
  mExitPrinted = true;
}

void CDebugSentry::CheckPrintExit() {
  if (!mExitPrinted) PrintExit();
}
