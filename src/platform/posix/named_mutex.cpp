// SystemMutex on POSIX: a write record lock (fcntl) on a lock file in the
// state directory of the adapter the mutex belongs to (state_directory.h),
// named after the kernel name.
//
// One lock file per name and process: every object of a name shares one
// entry, with one descriptor kept open for the process's life, so that an
// exchange costs the lock and its release and one check, not an open and a
// close. Record locks belong to the process, so the entry's gate decides
// which thread of the process may take it; another thread of the process
// waits for it there like any other holder. A holder that dies releases the
// lock with its process; a forked child never has its parent's locks, and
// its copy of the descriptor is closed at the fork (fork_safety.h).
//
// A lock file that a cleaner removes (or replaces) while hosts run is no
// longer where the others meet: after every lock, the file is checked to
// still have a name (st_nlink), and one that has none is given up and opened
// anew by its name.
//
// Waiting: a finite wait polls. The infinite wait is patient but bounded:
// it goes on while the lock changes hands, and ends with kLockHeld
// (lock_wait.h) when one holder has kept it for kHeldLimit, or has been
// seen stopped for kStoppedLimit; the holder's pid comes from F_GETLK, and
// its state from /proc.
#include "platform/named_mutex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "platform/fork.h"
#include "platform/posix/fork_safety.h"
#include "platform/posix/lock_wait.h"
#include "platform/posix/state_directory.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

using Clock = std::chrono::steady_clock;
using posix::CurrentPid;
using posix::ForkClosedFd;

// One exchange holds an adapter's lock for at most about its time-out
// (1000 ms): a holder that keeps it five times as long without letting go
// has stopped serving it; one that is stopped for a time-out is not coming
// back soon.
constexpr auto kHeldLimit = std::chrono::milliseconds(5000);
constexpr auto kStoppedLimit = std::chrono::milliseconds(1000);
// The holder's state is looked at once it has held the lock this long.
constexpr auto kLookAtHolder = std::chrono::milliseconds(100);
constexpr auto kFirstPoll = std::chrono::microseconds(20);
constexpr auto kLongestPoll = std::chrono::microseconds(1000);

thread_local char t_held[768];

// A name's lock in this process: shared by every object of the name.
struct LockEntry {
  std::string kernel;  // the kernel name the entry was made for
  std::string file;    // the lock file's name in the state directory
  std::string device;  // the adapter it belongs to; empty for none
  std::string path;    // the lock file's path, once opened (for texts)
  ForkClosedFd lock_file;
  // Guards owned, owner, depth and acquiring. Innermost: no other lock is
  // taken while it is held, and a thread waits on `released` rather than
  // holding it through a system wait. Made anew in a forked child, where the
  // threads that held it or waited on `released` do not exist.
  std::mutex gate;
  std::condition_variable released;
  bool owned = false;
  // The holder: a thread through one object. Another object of the name is
  // another holder, even on the same thread.
  std::thread::id owner;
  const void* owner_object = nullptr;
  unsigned depth = 0;
  // Set while one thread of the process is taking the record lock.
  bool acquiring = false;
  LockEntry* next = nullptr;
};

// The entries, never freed (one per name and adapter the process used);
// pushed without a lock, so a fork can never find it held.
std::atomic<LockEntry*> g_entries{nullptr};

LockEntry* FindEntry(LockEntry* from, const std::string& file, const std::string& device) {
  for (LockEntry* entry = from; entry != nullptr; entry = entry->next) {
    if (entry->file == file && entry->device == device) return entry;
  }
  return nullptr;
}

// The entry made for `kernel_name` of `device`, found without building its
// file name (every exchange makes an object of its adapter's name), or null.
LockEntry* FindMadeFor(std::string_view kernel_name, std::string_view device) {
  for (LockEntry* entry = g_entries.load(std::memory_order_acquire); entry != nullptr;
       entry = entry->next) {
    if (entry->kernel == kernel_name && entry->device == device) return entry;
  }
  return nullptr;
}

// The entry of the lock file `file` of `device`. Keyed by the file, so that
// two names that come to one file (the hash of names too long for a file
// name) share one descriptor of it: closing another would end its locks.
LockEntry* EntryOf(std::string_view kernel_name, const std::string& file,
                   const std::string& device) {
  LockEntry* head = g_entries.load(std::memory_order_acquire);
  if (LockEntry* found = FindEntry(head, file, device)) return found;
  auto fresh = std::make_unique<LockEntry>();
  fresh->kernel = kernel_name;
  fresh->file = file;
  fresh->device = device;
  for (;;) {
    fresh->next = head;
    if (g_entries.compare_exchange_weak(head, fresh.get(), std::memory_order_acq_rel)) {
      return fresh.release();
    }
    if (LockEntry* found = FindEntry(head, file, device)) return found;
  }
}

// In a forked child, with only the forking thread: every entry free, its
// gate and condition variable made anew (the copies may be held or waited
// on by threads the child does not have). The descriptors are closed by
// ForkClosedFd's own handler.
void FreeEntriesInChild() {
  for (LockEntry* entry = g_entries.load(std::memory_order_relaxed); entry != nullptr;
       entry = entry->next) {
    new (&entry->gate) std::mutex;
    new (&entry->released) std::condition_variable;
    entry->owned = false;
    entry->owner = std::thread::id();
    entry->owner_object = nullptr;
    entry->depth = 0;
    entry->acquiring = false;
  }
}

[[gnu::constructor]] void RegisterForkHandlers() {
  AtFork(LockRank::kMutexEntries, nullptr, nullptr, &FreeEntriesInChild);
}

// One object: the entry of its name, and the process that made it.
struct PosixMutex {
  LockEntry* entry;
  pid_t creator = CurrentPid();
};

PosixMutex* From(NativeHandle handle) {
  return reinterpret_cast<PosixMutex*>(handle);
}

// Opens the entry's lock file in its state directory. -1 with errno set
// (kStateRefused for a refused directory).
int OpenLockFile(LockEntry& entry) {
  Result<StateDirectory> state = OpenStateDirectory(entry.device.c_str());
  if (!state) {
    errno = static_cast<int>(state.error());
    return -1;
  }
  const int fd = entry.lock_file.Open(
      [&] { return OpenStateFile(state->dir.fd(), entry.file.c_str(), state->file_mode); });
  if (fd >= 0) entry.path = state->path + "/" + entry.file;
  return fd;
}

// Whether process `pid` is stopped (by a signal or a tracer).
bool ProcessStopped(int pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  posix::Descriptor stat(sys::Open(path, O_RDONLY | O_CLOEXEC));
  if (!stat.valid()) return false;
  char text[512];
  const ssize_t n = ::read(stat.fd(), text, sizeof text - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* end = std::strrchr(text, ')');  // the command name may hold anything
  return end != nullptr && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

WaitResult Held(const LockEntry& entry, int holder, bool stopped, Clock::duration held) {
  const auto ms =
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
  if (stopped) {
    std::snprintf(t_held, sizeof t_held,
                  "The lock %s is held by process %d, which is stopped; resume it (kill -CONT %d) "
                  "or end it",
                  entry.path.c_str(), holder, holder);
  } else if (holder > 0) {
    std::snprintf(t_held, sizeof t_held,
                  "The lock %s has been held by process %d for %lld ms without changing hands; "
                  "end that process if it hangs",
                  entry.path.c_str(), holder, ms);
  } else {
    std::snprintf(t_held, sizeof t_held,
                  "The lock %s has been held for %lld ms without changing hands, by a process "
                  "this one cannot see (another pid namespace)",
                  entry.path.c_str(), ms);
  }
  errno = kLockHeld;
  return WaitResult::Failed;
}

// Takes the entry's record lock, waiting until `deadline` (patiently, see
// the top, when `forever`). Called by the one thread that is acquiring.
WaitResult LockFile(LockEntry& entry, bool forever, Clock::time_point deadline) {
  int last_holder = -1;
  Clock::time_point since = Clock::now();
  bool stopped = false;  // seen stopped since `stopped_since`
  Clock::time_point stopped_since = since;
  auto poll = kFirstPoll;
  for (;;) {
    if (entry.lock_file.fd() < 0 && OpenLockFile(entry) < 0) return WaitResult::Failed;
    const int fd = entry.lock_file.fd();
    if (sys::RecordLock(fd, true) == 0) {
      struct stat info {};
      if (sys::Fstat(fd, &info) != 0) {
        sys::RecordLock(fd, false);
        return WaitResult::Failed;
      }
      if (info.st_nlink > 0) return WaitResult::Obtained;
      // Removed or replaced: the others meet on the file that has the name.
      sys::RecordLock(fd, false);
      entry.lock_file.Close();
      continue;
    }
    if (errno != EAGAIN) return WaitResult::Failed;
    const Clock::time_point now = Clock::now();
    if (!forever && now >= deadline) {
      errno = EWOULDBLOCK;
      return WaitResult::TimedOut;
    }
    if (forever) {
      const int holder = sys::RecordLockHolder(fd);
      if (holder != last_holder) {
        // Changed hands: the wait starts over.
        last_holder = holder;
        since = now;
        stopped = false;
      } else if (now - since >= kLookAtHolder) {
        if (holder > 0 && ProcessStopped(holder)) {
          if (!stopped) stopped_since = now;
          stopped = true;
          if (now - stopped_since >= kStoppedLimit) return Held(entry, holder, true, now - since);
        } else {
          stopped = false;
        }
        if (now - since >= kHeldLimit) return Held(entry, holder, false, now - since);
      }
    }
    std::this_thread::sleep_for(poll);
    poll = std::min<std::chrono::microseconds>(poll * 2, kLongestPoll);
  }
}

bool InUseHere(const char* file) {
  for (LockEntry* entry = g_entries.load(std::memory_order_acquire); entry != nullptr;
       entry = entry->next) {
    if (entry->file == file) return true;
  }
  return false;
}

}  // namespace

const char* LockHeldText() {
  return t_held;
}

void ForgetUnusedLockFiles() {
  const std::string place = AccountStateDirectoryPath();
  const int dir_fd = sys::Open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dir_fd), ::closedir);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  struct stat info {};
  if (sys::Fstat(dir_fd, &info) != 0 || info.st_uid != ::geteuid()) return;
  constexpr char kLockPrefix[] = "qel_mutex_";
  while (const dirent* found = ::readdir(listing.get())) {
    const char* name = found->d_name;
    // A file this process has open: a record lock it holds would go with
    // any close of another descriptor of the file.
    if (std::strncmp(name, kLockPrefix, sizeof kLockPrefix - 1) != 0 || InUseHere(name)) continue;
    posix::Descriptor file(sys::OpenAt(dir_fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() || sys::Fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != 0 || sys::RecordLock(file.fd(), true) != 0) {
      continue;
    }
    sys::UnlinkAt(dir_fd, name, 0);
  }
}

NativeHandle SystemMutexTraits::Invalid() {
  return 0;
}

void SystemMutexTraits::Close(NativeHandle handle) {
  PosixMutex* mutex = From(handle);
  LockEntry& entry = *mutex->entry;
  // Closing while holding gives the mutex up, as the end of its owner does.
  // A forked child's copy holds nothing.
  if (mutex->creator == CurrentPid()) {
    std::lock_guard<std::mutex> gate(entry.gate);
    if (entry.owned && entry.owner == std::this_thread::get_id() && entry.owner_object == mutex) {
      const int saved = errno;
      sys::RecordLock(entry.lock_file.fd(), false);
      errno = saved;
      entry.owned = false;
      entry.depth = 0;
      entry.released.notify_all();
    }
  }
  delete mutex;
}

Result<SystemMutex> SystemMutex::CreateOrOpen(std::string_view kernel_name,
                                              const char* device_path) {
  const std::string_view device = device_path != nullptr ? device_path : "";
  LockEntry* made = kernel_name.empty() ? nullptr : FindMadeFor(kernel_name, device);
  if (made == nullptr) {
    const std::string file = StateFileName(kernel_name);
    if (file.empty()) {
      errno = EINVAL;
      return Result<SystemMutex>::Failure(EINVAL);
    }
    made = EntryOf(kernel_name, file, std::string(device));
  }
  auto mutex = std::make_unique<PosixMutex>();
  mutex->entry = made;
  LockEntry& entry = *mutex->entry;
  {
    // Opened here the first time, so that a refused state directory shows
    // when the object is made, as a refused name does on Windows.
    std::lock_guard<std::mutex> gate(entry.gate);
    if (entry.lock_file.fd() < 0 && !entry.acquiring && !entry.owned && OpenLockFile(entry) < 0) {
      return Result<SystemMutex>::Failure(static_cast<SystemCode>(errno));
    }
  }
  SystemMutex result;
  result.handle_.reset(reinterpret_cast<NativeHandle>(mutex.release()));
  return result;
}

WaitResult SystemMutex::Wait(std::uint32_t timeout_ms) {
  if (!valid()) {
    errno = EINVAL;
    return WaitResult::Failed;
  }
  PosixMutex& mutex = *From(handle_.get());
  if (mutex.creator != CurrentPid()) {
    // A forked child's copy: the child must create its own object.
    errno = EPERM;
    return WaitResult::Failed;
  }
  LockEntry& entry = *mutex.entry;
  const bool forever = timeout_ms == kWaitForever;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::thread::id self = std::this_thread::get_id();

  std::unique_lock<std::mutex> gate(entry.gate);
  if (entry.owned && entry.owner == self && entry.owner_object == &mutex) {
    ++entry.depth;
    return WaitResult::Obtained;
  }
  // Another thread of this process holds it, or is taking it: wait here.
  // It holds it for one exchange, and takes it with a bounded wait.
  auto free = [&] { return !entry.owned && !entry.acquiring; };
  if (forever) {
    entry.released.wait(gate, free);
  } else if (!entry.released.wait_until(gate, deadline, free)) {
    errno = EWOULDBLOCK;
    return WaitResult::TimedOut;
  }
  entry.acquiring = true;
  gate.unlock();
  const WaitResult locked = LockFile(entry, forever, deadline);
  const int error = errno;
  gate.lock();
  entry.acquiring = false;
  if (locked != WaitResult::Obtained) {
    entry.released.notify_all();
    errno = error;
    return locked;
  }
  entry.owned = true;
  entry.owner = self;
  entry.owner_object = &mutex;
  entry.depth = 1;
  return WaitResult::Obtained;
}

bool SystemMutex::Release() {
  if (!valid()) {
    errno = EINVAL;
    return false;
  }
  PosixMutex& mutex = *From(handle_.get());
  if (mutex.creator != CurrentPid()) {
    errno = EPERM;
    return false;
  }
  LockEntry& entry = *mutex.entry;
  std::lock_guard<std::mutex> gate(entry.gate);
  if (!entry.owned || entry.owner != std::this_thread::get_id() || entry.owner_object != &mutex) {
    errno = EPERM;
    return false;
  }
  if (entry.depth > 1) {
    --entry.depth;
    return true;
  }
  if (sys::RecordLock(entry.lock_file.fd(), false) != 0) return false;  // still held
  entry.depth = 0;
  entry.owned = false;
  entry.released.notify_all();
  return true;
}

}  // namespace lodera::platform
