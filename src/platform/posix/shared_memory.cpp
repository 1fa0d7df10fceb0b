// SharedMemory on POSIX: a data file in the namespace directory, named after
// the kernel name, which lives exactly while some process holds it.
//
// Every holder keeps a shared flock on its own descriptor of the file. The
// decisions that depend on who holds it (create or open, and whether a close
// is the last one) are made under the guard: an exclusive flock on the
// namespace directory itself, so no extra file is left behind. Under the
// guard, a file whose exclusive lock can be taken has no holder: at open it
// is absent or stale (its holders died) and is started afresh with zeros; at
// close it is unlinked. A holder that dies loses its shared lock with its
// descriptors, so a stale file is never handed out as existing.
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/posix/runtime_dir.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

struct PosixBlock {
  pid_t creator = -1;
  int dir_fd = -1;
  int fd = -1;  // holds the shared flock
  std::string file;
};

PosixBlock* From(NativeHandle handle) {
  return reinterpret_cast<PosixBlock*>(handle);
}

// The guard: held only across the create/open and last-close decisions of
// any block in this namespace, by any thread or process of the user. No
// other lock of this file is taken while it is held except the data files'
// non-blocking flocks, so it cannot deadlock.
class NamespaceGuard {
 public:
  explicit NamespaceGuard(int dir_fd) : dir_fd_(dir_fd) {
    held_ = sys::Flock(dir_fd_, LOCK_EX) == 0;
  }
  ~NamespaceGuard() { Release(); }
  void Release() {
    if (held_) {
      const int saved = errno;
      ::flock(dir_fd_, LOCK_UN);
      errno = saved;
      held_ = false;
    }
  }
  NamespaceGuard(const NamespaceGuard&) = delete;
  NamespaceGuard& operator=(const NamespaceGuard&) = delete;
  bool held() const { return held_; }

 private:
  int dir_fd_;
  bool held_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

NativeHandle SharedMemoryTraits::Invalid() {
  return 0;
}

void SharedMemoryTraits::Close(NativeHandle handle) {
  PosixBlock* block = From(handle);
  const int saved = errno;
  if (block->creator != ::getpid()) {
    // A forked child's copy: its descriptor shares the creator's open file
    // description and so its lock. Dropping the descriptor leaves the
    // creator's hold alone; unlocking would end it.
    ::close(block->fd);
  } else {
    NamespaceGuard guard(block->dir_fd);
    ::flock(block->fd, LOCK_UN);
    if (guard.held() && sys::Flock(block->fd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody else holds the block: it ends with this close. Unlink only the
      // file we hold, should the name have been replaced behind our back.
      struct stat held {};
      struct stat linked {};
      if (sys::Fstat(block->fd, &held) == 0 &&
          sys::FstatAt(block->dir_fd, block->file.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
          SameFile(held, linked)) {
        sys::UnlinkAt(block->dir_fd, block->file.c_str(), 0);
      }
    }
    ::close(block->fd);
  }
  ::close(block->dir_fd);
  delete block;
  errno = saved;
}

Result<SharedMemory> SharedMemory::CreateOrOpen(std::string_view kernel_name, std::uint32_t size) {
  using R = Result<SharedMemory>;
  const std::string file = NamespaceFileName(kernel_name);
  // A block has at least one byte, like a paging-file mapping.
  if (file.empty() || size == 0) {
    errno = EINVAL;
    return R::Failure(EINVAL);
  }
  Result<int> dir = OpenNamespaceDirectory();
  if (!dir) return R::Failure(dir.error());
  const int dir_fd = dir.value();

  NamespaceGuard guard(dir_fd);
  auto fail = [&](int fd) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    guard.Release();
    ::close(dir_fd);
    errno = error;
    return R::Failure(static_cast<SystemCode>(error));
  };
  if (!guard.held()) return fail(-1);
  const int fd = sys::OpenAt(dir_fd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(-1);
  struct stat info {};
  if (sys::Fstat(fd, &info) != 0) return fail(fd);
  if (!S_ISREG(info.st_mode)) {
    errno = EEXIST;  // the name is taken by something that is not a block
    return fail(fd);
  }

  bool created = false;
  if (sys::Flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No holder: the file is new or left by holders that died. Start afresh:
    // truncating first drops any stale bytes, extending gives zeros.
    if (sys::Ftruncate(fd, 0) != 0 || sys::Ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int error = errno;
      sys::UnlinkAt(dir_fd, file.c_str(), 0);
      errno = error;
      return fail(fd);
    }
    created = true;
  } else if (errno != EWOULDBLOCK) {
    return fail(fd);
  }
  // Join the holders. Never waits: under the guard nobody holds it exclusively
  // but ourselves, and converting our own lock is allowed.
  if (sys::Flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (created) {
      const int error = errno;
      sys::UnlinkAt(dir_fd, file.c_str(), 0);
      errno = error;
    }
    return fail(fd);
  }

  auto* block = new PosixBlock{::getpid(), dir_fd, fd, file};
  SharedMemory result;
  result.handle_.reset(reinterpret_cast<NativeHandle>(block));
  result.size_ = size;
  result.created_ = created;
  return result;
}

MappedView SharedMemory::Map() {
  if (!valid()) {
    errno = EINVAL;
    return MappedView();
  }
  PosixBlock& block = *From(handle_.get());
  // An existing block smaller than asked for cannot be seen whole; mapping
  // past its end would fault on first touch.
  struct stat info {};
  if (sys::Fstat(block.fd, &info) != 0) return MappedView();
  if (info.st_size < static_cast<off_t>(size_)) {
    errno = EACCES;
    return MappedView();
  }
  void* address = sys::Mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, block.fd, 0);
  if (address == MAP_FAILED) return MappedView();
  return MappedView(address, size_);
}

void MappedView::reset() {
  if (address_ != nullptr) {
    const int saved = errno;
    ::munmap(address_, size_);
    errno = saved;
  }
  address_ = nullptr;
  size_ = 0;
}

}  // namespace lodera::platform
