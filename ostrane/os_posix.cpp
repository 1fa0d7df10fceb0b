#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os.h"

namespace ostrane {

unsigned long CurrentThreadId() {
  return static_cast<unsigned long>(::syscall(SYS_gettid));
}

unsigned long CurrentProcessId() {
  return static_cast<unsigned long>(::getpid());
}

namespace {

// The pid namespace of the system's first process (the kernel's fixed inode
// number of it).
constexpr unsigned long long kInitialPidNamespace = 0xEFFFFFFCull;
// Pids never reach this (the kernel's largest pid_max is 2^22).
constexpr unsigned long kAbovePids = 1ul << 22;

// The pids of this process from the namespace of the /proc in view down to
// its own ("NStgid:" in /proc/self/status): the first, and how many there are.
int ReadNamespacePids(unsigned long& outermost) {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  std::size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, text + used, sizeof text - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == sizeof text - 1) break;
  }
  ::close(fd);
  text[used] = '\0';
  const char* line = std::strstr(text, "\nNStgid:");
  if (line == nullptr) return 0;
  int count = 0;
  for (const char* p = line + 8; *p != '\0' && *p != '\n';) {
    if (*p < '0' || *p > '9') {
      ++p;
      continue;
    }
    unsigned long value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned long>(*p++ - '0');
    if (count++ == 0) outermost = value;
  }
  return count;
}

unsigned long LearnTrackId(unsigned long pid) {
  unsigned long outermost = 0;
  const int levels = ReadNamespacePids(outermost);
  if (levels >= 2) return outermost;
  struct stat space {};
  if (::stat("/proc/self/ns/pid", &space) != 0 ||
      static_cast<unsigned long long>(space.st_ino) == kInitialPidNamespace) {
    return pid;
  }
  // Only this namespace's pid is known: mixed with the namespace's inode
  // and a random number (FNV-1a), and kept above every pid and within 31
  // bits for viewers. The inode alone would not do: the kernel hands a
  // namespace's inode number to the next namespace once the first has ended,
  // so hosts run one after another would share a track.
  std::uint64_t salt = 0;
  if (::getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    salt = static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull +
           static_cast<std::uint64_t>(now.tv_nsec);
  }
  std::uint64_t hash = 14695981039346656037ull;
  const std::uint64_t parts[3] = {static_cast<std::uint64_t>(space.st_ino), pid, salt};
  for (std::uint64_t part : parts) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (part >> (8 * i)) & 0xFF;
      hash *= 1099511628211ull;
    }
  }
  return kAbovePids + static_cast<unsigned long>(hash % ((1ul << 31) - kAbovePids));
}

std::atomic<unsigned long> g_track_pid{0};
std::atomic<unsigned long> g_track_id{0};

}  // namespace

unsigned long TrackProcessId() {
  const unsigned long pid = CurrentProcessId();
  if (g_track_pid.load(std::memory_order_acquire) == pid) {
    return g_track_id.load(std::memory_order_relaxed);
  }
  const unsigned long id = LearnTrackId(pid);
  g_track_id.store(id, std::memory_order_relaxed);
  g_track_pid.store(pid, std::memory_order_release);
  return id;
}

void ProgramName(char* out, std::size_t size) {
  if (size == 0) return;
  std::snprintf(out, size, "%s", program_invocation_short_name);
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  ::pthread_atfork(prepare, parent, child);
}

namespace {

// A host's descriptors 0-2 are its standard streams: a trace file that
// landed there would receive whatever the host prints.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

OpenedFile Failed(const char* why, int error) {
  OpenedFile opened;
  std::snprintf(opened.why, sizeof opened.why, "%s%s%s", why, error != 0 ? ": " : "",
                error != 0 ? std::strerror(error) : "");
  return opened;
}

}  // namespace

const char* Environment(const char* name) {
  return ::secure_getenv(name);
}

OpenedFile OpenAppend(const char* path) {
  // Without O_NONBLOCK, opening a FIFO waits for a reader, in the module's
  // load-time constructor, before the host reaches main.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Failed(errno == ENXIO ? "a FIFO that no process reads" : "cannot open it",
                  errno == ENXIO ? 0 : errno);
  }
  fd = AboveStandardStreams(fd);
  if (fd < 0) return Failed("cannot open it", errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Failed("cannot open it", error);
  }
  OpenedFile opened;
  opened.kind = S_ISREG(info.st_mode) ? FileKind::kRegular : FileKind::kStream;
  if (opened.kind == FileKind::kRegular) {
    // Read access too, to look at how the file ends; the same file, or the
    // write-only descriptor is kept.
    int both = AboveStandardStreams(::open(path, O_RDWR | O_APPEND | O_CLOEXEC));
    struct stat again {};
    if (both >= 0 && ::fstat(both, &again) == 0 && again.st_dev == info.st_dev &&
        again.st_ino == info.st_ino) {
      ::close(fd);
      fd = both;
    } else if (both >= 0) {
      ::close(both);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  opened.file = fd;
  return opened;
}

OpenedFile StandardError() {
  OpenedFile opened;
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) != 0) return Failed("no standard error", errno);
  opened.file = STDERR_FILENO;
  opened.kind = S_ISREG(info.st_mode) ? FileKind::kRegular : FileKind::kStream;
  return opened;
}

namespace {

bool SetLock(int fd, short type, bool wait) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &region) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool LockFile(FileHandle file) {
  // A record lock belongs to the process, so a forked child and its parent
  // exclude each other; the threads of one process are kept apart by the
  // caller.
  return file != kNoFile && SetLock(static_cast<int>(file), F_WRLCK, true);
}

void UnlockFile(FileHandle file) {
  if (file != kNoFile) SetLock(static_cast<int>(file), F_UNLCK, false);
}

bool ClaimStream(FileHandle file) {
  // flock() belongs to the open file, which a forked child shares; held
  // until the last descriptor of it is closed.
  if (file == kNoFile) return false;
  for (;;) {
    if (::flock(static_cast<int>(file), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // A file system without such locks cannot tell; the stream is written.
    return errno != EWOULDBLOCK;
  }
}

std::int64_t FileSize(FileHandle file) {
  struct stat info {};
  if (file == kNoFile || ::fstat(static_cast<int>(file), &info) != 0) return -1;
  return S_ISREG(info.st_mode) ? static_cast<std::int64_t>(info.st_size) : -1;
}

std::size_t ReadAt(FileHandle file, std::int64_t offset, char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(static_cast<int>(file), out + got, size - got,
                        static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool CutTo(FileHandle file, std::int64_t size) {
  for (;;) {
    if (::ftruncate(static_cast<int>(file), static_cast<off_t>(size)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

namespace {

// How long a stream that takes no more is waited for, in all, per append.
constexpr int kStreamPatienceMs = 1000;

long long MillisecondsNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

WriteOutcome Ended(std::size_t done) {
  return done > 0 ? WriteOutcome::kPartial : WriteOutcome::kFailed;
}

// A write that would pass RLIMIT_FSIZE raises SIGXFSZ, which ends the host;
// it is not made at all.
bool PassesSizeLimit(int fd, std::size_t size) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  return end < 0 || static_cast<unsigned long long>(end) + size > limit.rlim_cur;
}

WriteOutcome AppendRegular(int fd, const char* data, std::size_t size, std::size_t& done) {
  if (PassesSizeLimit(fd, size)) return WriteOutcome::kTooBig;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Ended(done);
    done += static_cast<std::size_t>(n);
  }
  return WriteOutcome::kWhole;
}

// A stream without a reader raises SIGPIPE: it is held back on this thread
// for the write, and taken away again if the write raised it.
WriteOutcome AppendStream(int fd, const char* data, std::size_t size, std::size_t& done) {
  sigset_t pipe_only;
  sigset_t old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool pipe_was_pending = sigismember(&pending, SIGPIPE) == 1;

  WriteOutcome outcome = WriteOutcome::kWhole;
  const long long give_up = MillisecondsNow() + kStreamPatienceMs;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const long long left = give_up - MillisecondsNow();
      struct pollfd wanted {};
      wanted.fd = fd;
      wanted.events = POLLOUT;
      if (left > 0 && ::poll(&wanted, 1, static_cast<int>(left)) >= 0) continue;
    }
    outcome = Ended(done);
    break;
  }

  if (!pipe_was_pending) {
    sigemptyset(&pending);
    ::sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      struct timespec none {};
      while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return outcome;
}

}  // namespace

WriteOutcome Append(FileHandle file, FileKind kind, const char* data, std::size_t size,
                    std::size_t& done) {
  done = 0;
  if (file == kNoFile) return WriteOutcome::kFailed;
  const int fd = static_cast<int>(file);
  return kind == FileKind::kRegular ? AppendRegular(fd, data, size, done)
                                    : AppendStream(fd, data, size, done);
}

void Close(FileHandle file) {
  if (file != kNoFile && file != STDERR_FILENO) ::close(static_cast<int>(file));
}

}  // namespace ostrane
