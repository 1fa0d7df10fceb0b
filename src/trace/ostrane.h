// Ostrane, the trace library that Lodera reports to: a separate module
// (libostrane.so, ostrane.dll). This header is the whole of what Lodera sees.
//
// Tracing is off by default. The environment variable OSTRANE_TRACE, read
// when the module is loaded, turns it on: "stderr", or the path of a file to
// append to. While it is off, every call returns at once without formatting
// or allocating.
#pragma once

#if defined(OSTRANE_BUILDING_LIBRARY)
#if defined(_WIN32)
#define OSTRANE_API __declspec(dllexport)
#else
#define OSTRANE_API __attribute__((visibility("default")))
#endif
#else
#if defined(_WIN32)
#define OSTRANE_API __declspec(dllimport)
#else
#define OSTRANE_API
#endif
#endif

#if defined(__GNUC__)
#define OSTRANE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define OSTRANE_PRINTF(fmt, args)
#endif

class OSTRANE_API CMessageHandler {
 public:
  // Groups of handlers; Lodera reports everything under group 101.
  enum GroupEnum { eGroupDefault = 0, eGroupSpi = 101 };

  CMessageHandler(GroupEnum group, const char* name);
  CMessageHandler(const CMessageHandler&) = delete;
  CMessageHandler& operator=(const CMessageHandler&) = delete;

  // One printf-style line at `level`; `is_exit` lines close a scope opened
  // by a CDebugSentry on this thread.
  void DebugOutputInHandler(unsigned long level, bool is_entry, bool is_exit, const char* function,
                            const char* file, unsigned long line, const char* format, ...)
      OSTRANE_PRINTF(8, 9);

  // Profile markers: 5 starts a timed span, 0 ends it and reports the
  // microseconds elapsed since the 5 on the same thread.
  void DebugOutputProfile(unsigned long marker);

  GroupEnum group() const { return group_; }
  const char* name() const { return name_; }

 private:
  GroupEnum group_;
  const char* name_;
};

class OSTRANE_API CTheMsgHnd {
 public:
  static CTheMsgHnd& Instance();
  // The handler for `name` in `group`; the reference stays valid while the
  // module is loaded.
  static CMessageHandler& GetAppropriateHandler(CMessageHandler::GroupEnum group, const char* name,
                                                bool create_private);

  static bool mDebugActivated;

 private:
  CTheMsgHnd() = default;
};

// A trace scope: an entry line when built, an exit line when destroyed
// unless one was already written. A derived class that wants its own exit
// line overrides PrintExit and calls CheckPrintExit() from its destructor.
class OSTRANE_API CDebugSentry {
 public:
  CDebugSentry(CMessageHandler* handler, unsigned long line, const char* file,
               const char* function);
  virtual ~CDebugSentry();
  CDebugSentry(const CDebugSentry&) = delete;
  CDebugSentry& operator=(const CDebugSentry&) = delete;

  virtual void PrintExit();

 protected:
  // Calls PrintExit() when an exit line is still due.
  void CheckPrintExit();

  CMessageHandler* mHandler;
  unsigned long mLine;
  bool mExitPrinted;
  const char* mFile;
  const char* mFunction;
};
