// Ctrl-C and the other ways a run ends early. The first SIGINT only sets a
// flag: long transfers stop between two sequences and spitool exits with
// 130, leaving the adapter in order. A second SIGINT, or SIGTERM or SIGHUP,
// ends the process at once; it first removes the temporary file of an output
// in progress, so that no half-written file is left behind.
#pragma once

#include <string>

namespace spitool {

// Also ignores SIGPIPE: a reader that goes away early
// (`spitool read 0 65536 | head`) shows as a failed write instead.
void InstallInterruptHandler();

// True once the first SIGINT has arrived.
bool Interrupted();

// The temporary file to remove if the process is ended at once; null when
// there is none. The text is copied.
void SetTemporaryFile(const char* path);

// A wait for the adapter, for as long as the object lives. A Ctrl-C during
// it cannot stop the library's call, which waits out its time-out: when the
// call has not returned within a moment of the Ctrl-C, the run ends at once
// (status 130) with `note` on standard error, after removing the temporary
// file of an output in progress.
class AdapterWait {
 public:
  explicit AdapterWait(const std::string& note);
  ~AdapterWait();
  AdapterWait(const AdapterWait&) = delete;
  AdapterWait& operator=(const AdapterWait&) = delete;
};

}  // namespace spitool
