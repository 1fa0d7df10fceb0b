// Holding off a thread's cancellation for the span of one exported call.
//
// A host may cancel (pthread_cancel) a thread that is inside a call. Acted on
// at a cancellation point inside the library (a close, a wait on the
// adapter), it would unwind through code that must not be left half-way: a
// destructor that closes a descriptor cannot let the unwinding pass, and a
// lock or hold would stay taken. So every export holds cancellation off while
// it runs and gives the host its own state back on the way out; a request
// made meanwhile is acted on at the host's next cancellation point.
//
// POSIX: pthread_setcancelstate. Windows has no such cancellation; nothing to
// do there.
#pragma once

namespace lodera::platform {

class CancellationHeldOff {
 public:
  CancellationHeldOff();
  ~CancellationHeldOff();
  CancellationHeldOff(const CancellationHeldOff&) = delete;
  CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;

 private:
  int previous_ = 0;
};

}  // namespace lodera::platform
