// Every lock of the library, ranked: a thread that holds a lock takes only
// locks of a higher rank, and a fork holds the locks it holds through the
// fork in the order of their rank (fork.h: the prepare steps run from the
// lowest rank up, the parent's and child's steps from the highest down).
// Each lock's rule stands beside it; the code that owns it says no more than
// "see lock_table.h" and what is particular to it.
#pragma once

namespace lodera::platform {

enum class LockRank : int {
  // api/stream_table: the table's critical section. Held only to look up,
  // enter, close or release a stream; a last release destroys the stream
  // (its shared segments, its registry hold) under it. Held through forks.
  kStreamTable = 10,
  // device/port_registry: the registry's critical section. Held while the
  // registry is opened (with discovery, which exchanges with each adapter
  // and so waits for each adapter's mutex, a bounded wait) or released.
  // Held through forks, so a fork beside a discovery waits for it, no longer.
  kPortRegistry = 20,
  // shared/shared_segment: the list of segments, then each segment's
  // critical section, which is held while the segment's mutex is awaited
  // (a bounded wait). Held through forks.
  kSharedSegments = 30,
  // The adapters' and the segments' mutexes (platform/named_mutex.h) are
  // no lock of this process: they are waited for under the ranks above, are
  // never held through a fork (a child holds none of its parent's), and no
  // lock of the library is taken while one is held, except the ranks below,
  // each for a moment.
  //
  // posix/fork_safety: the gate around the birth and close of every
  // descriptor a child must not keep; taken shared for one system call,
  // exclusive by a fork. Innermost for its holders.
  kForkDescriptors = 40,
  // api/thread_slot: the last-error facility's locks. Held only while its
  // lists change.
  kThreadSlot = 50,
  // posix/named_mutex: each name's gate. Held for bookkeeping only, never
  // through a system wait; made anew in a child.
  kMutexEntries = 60,
  // posix/process_objects: the table of per-process objects; made anew in a
  // child.
  kProcessObjects = 70,
  // posix/shared_memory: the list of open blocks and their descriptors. Held
  // for a list change or one descriptor's open or close, never while
  // waiting for a lock; a fork holds it and makes the child's holds.
  kSharedBlocks = 80,
};

}  // namespace lodera::platform
