// SharedMemory on POSIX: a data file in the namespace directory, named after
// the kernel name, which lives exactly while some process holds it.
//
// Every holder keeps a shared flock on its own descriptor of the file. Who
// creates or opens is decided under the guard, an exclusive flock on the
// namespace directory itself (so no extra file is left behind): under it, a
// file whose exclusive lock can be taken has no holder, so it is absent or
// stale (its holders died) and is started afresh with zeros. A holder that
// dies loses its shared lock with its descriptors, so a stale file is never
// handed out as existing.
//
// A close takes no guard and never waits for another process, since it may
// run under locks that every stream needs: the last holder is the one that
// can take the exclusive lock at once, and it unlinks the name only while it
// holds that lock and the name still leads to its file. An opener that
// opened the file just before such an unlink finds, once it holds its own
// lock, that the name no longer leads to its file, and opens again. Only a
// process holding a file's exclusive lock ever unlinks its name, so two of
// them can never take each other's file away.
//
// A forked child keeps nothing of its parent's holds. The lock belongs to
// the open file description, which the child's copies of the descriptors and
// its copies of the views (a mapping refers to it too) share with the
// parent; left alone, a child that outlives its parent would keep the
// parent's hold, and so the block with its old bytes, alive, and one forked
// while another thread held the guard could keep every block of the user
// from being opened or closed. So every open block, with its descriptors and
// views, is on one list, and right at the fork the child takes a hold of its
// own on every block it has views of, moving them onto that hold's
// description, and closes its copied descriptors: it holds what it can see,
// like any process that opened it. The descriptors are close-on-exec too,
// and never 0, 1 or 2 (syscalls.h).
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/fork.h"
#include "platform/posix/state_directory.h"
#include "platform/posix/syscalls.h"

namespace lodera::platform {
namespace {

struct PosixBlock {
  // Written only under g_blocks_lock while the block is on the list, so
  // that a fork sees each either open and listed or closed.
  int dir_fd = -1;
  int fd = -1;  // holds the shared flock
  // A forked child's copy: its descriptors were closed at the fork.
  bool inherited = false;
  std::string file;
  std::string device;       // the adapter it belongs to; empty for none
  mode_t file_mode = 0600;  // the state directory's
  // Made by a fork's prepare step for the child: a hold of the child's own
  // (a new open file description with its shared lock) and a description of
  // the directory; the parent closes its copies after the fork.
  int fork_fd = -1;
  int fork_dir_fd = -1;
  struct View {
    void* address;
    std::uint32_t size;
  };
  std::vector<View> views;  // the views of this block still mapped
  PosixBlock* next = nullptr;
  PosixBlock** link = nullptr;
};

PosixBlock* From(NativeHandle handle) {
  return reinterpret_cast<PosixBlock*>(handle);
}

// Guards the list of blocks and their descriptor fields. Held only for a
// list change or to open or close one descriptor, never while waiting for a
// lock, so the fork that holds it through its handlers waits only briefly.
pthread_mutex_t g_blocks_lock = PTHREAD_MUTEX_INITIALIZER;
PosixBlock* g_blocks = nullptr;

void LockBlocks() {
  ::pthread_mutex_lock(&g_blocks_lock);
}
void UnlockBlocks() {
  ::pthread_mutex_unlock(&g_blocks_lock);
}

// In the child, with only the forking thread alive and the list as the
// parent left it: drops every copied descriptor. Closing a copy never gives
// up the parent's lock, which belongs to the shared open file description.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A descriptor of the block's file with an open file description of its
// own, or -1.
int Reopen(const PosixBlock& block) {
  char path[32] = "/proc/self/fd/";
  char digits[12];
  int count = 0;
  for (unsigned value = static_cast<unsigned>(block.fd); count == 0 || value != 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  std::size_t length = std::strlen(path);
  while (count > 0) path[length++] = digits[--count];
  path[length] = '\0';
  const int fd = sys::AboveStandardDescriptors(::open(path, O_RDWR | O_CLOEXEC));
  if (fd >= 0) return fd;
  // Without /proc: the name, if it still is the same file.
  const int named = sys::AboveStandardDescriptors(
      ::openat(block.dir_fd, block.file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  struct stat opened {};
  if (named >= 0 && ::fstat(block.fd, &held) == 0 && ::fstat(named, &opened) == 0 &&
      SameFile(held, opened)) {
    return named;
  }
  if (named >= 0) ::close(named);
  return -1;
}

// In the child: the view at the same address, no longer on the parent's
// description. When the file cannot be had again, the child keeps a private
// copy of the bytes rather than a hole.
void MoveViewInChild(const PosixBlock::View& view, int fd) {
  if (fd >= 0 && ::mmap(view.address, view.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                        0) != MAP_FAILED) {
    return;
  }
  void* copy =
      ::mmap(nullptr, view.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (copy == MAP_FAILED) return;
  std::memcpy(copy, view.address, view.size);
  if (::mmap(view.address, view.size, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
    std::memcpy(view.address, copy, view.size);
  }
  ::munmap(copy, view.size);
}

// In the child: a hold of its own on a block whose views it keeps, so that
// a child that goes on using them (a daemon with the stream its parent
// opened) shares the block with every later process as any holder does,
// after its parent has gone. The copied descriptor still holds the parent's
// lock while this runs, so the file can neither end nor be started afresh
// meanwhile, and the shared lock is granted at once. The views move onto the
// new descriptor's description, the one that holds; the directory gets a
// description of its own too, since the guard is a lock on it. False, with
// the block as it was, when a descriptor cannot be had.
bool TakeHoldInChild(PosixBlock& block) {
  const int fd = block.fork_fd;
  const int dir_fd = block.fork_dir_fd;
  block.fork_fd = block.fork_dir_fd = -1;
  if (fd < 0 || dir_fd < 0) {
    if (fd >= 0) ::close(fd);
    if (dir_fd >= 0) ::close(dir_fd);
    return false;
  }
  for (const PosixBlock::View& view : block.views) MoveViewInChild(view, fd);
  ::close(block.fd);
  ::close(block.dir_fd);
  block.fd = fd;
  block.dir_fd = dir_fd;
  return true;
}

// Before the fork, under the list's lock: a hold for the child on every block
// it will keep views of. The shared lock is granted at once: this process
// holds the block already, so it can neither end nor be started afresh. Made
// here rather than in the child, so that the block has the child's hold
// before the parent can go on and close its own (the early-closing parent
// of a daemon): a lock belongs to the open file description, which the
// child's copy of this descriptor keeps once the parent has closed its own.
void MakeChildHolds() {
  LockBlocks();
  for (PosixBlock* block = g_blocks; block != nullptr; block = block->next) {
    if (block->views.empty() || block->fd < 0 || block->dir_fd < 0) continue;
    const int fd = Reopen(*block);
    const int dir_fd = sys::AboveStandardDescriptors(
        ::openat(block->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0 || dir_fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (fd >= 0) ::close(fd);
      if (dir_fd >= 0) ::close(dir_fd);
      continue;
    }
    block->fork_fd = fd;
    block->fork_dir_fd = dir_fd;
  }
}

// In the parent: its copies of the child's holds go (the lock stays with the
// child's copy of the description; without a child it ends here).
void CloseChildHolds() {
  for (PosixBlock* block = g_blocks; block != nullptr; block = block->next) {
    if (block->fork_fd >= 0) ::close(block->fork_fd);
    if (block->fork_dir_fd >= 0) ::close(block->fork_dir_fd);
    block->fork_fd = block->fork_dir_fd = -1;
  }
  UnlockBlocks();
}

// A block the child takes no hold on (one without views: being opened or
// closed by a thread the child does not have) becomes a copy that holds
// nothing, off the list.
void DropInheritedHolds() {
  PosixBlock* held = nullptr;
  for (PosixBlock* block = g_blocks; block != nullptr;) {
    PosixBlock* next = block->next;
    if (!block->views.empty() && block->fd >= 0 && block->dir_fd >= 0 && TakeHoldInChild(*block)) {
      block->next = held;
      block->link = &held;
      if (held != nullptr) held->link = &block->next;
      held = block;
    } else {
      if (!block->views.empty() && block->fd >= 0) {
        const int fd = Reopen(*block);
        for (const PosixBlock::View& view : block->views) MoveViewInChild(view, fd);
        if (fd >= 0) ::close(fd);
      }
      block->views.clear();
      if (block->fork_fd >= 0) ::close(block->fork_fd);
      if (block->fork_dir_fd >= 0) ::close(block->fork_dir_fd);
      block->fork_fd = block->fork_dir_fd = -1;
      if (block->fd >= 0) ::close(block->fd);
      if (block->dir_fd >= 0) ::close(block->dir_fd);
      block->fd = -1;
      block->dir_fd = -1;
      block->inherited = true;
      block->next = nullptr;
      block->link = nullptr;
    }
    block = next;
  }
  g_blocks = held;
  if (held != nullptr) held->link = &g_blocks;
  UnlockBlocks();
}

// Registered when the module is loaded, before any block exists and outside
// every lock.
[[gnu::constructor]] void RegisterForkHandlers() {
  AtFork(LockRank::kSharedBlocks, &MakeChildHolds, &CloseChildHolds, &DropInheritedHolds);
}

void Track(PosixBlock* block) {
  LockBlocks();
  block->next = g_blocks;
  block->link = &g_blocks;
  if (g_blocks != nullptr) g_blocks->link = &block->next;
  g_blocks = block;
  UnlockBlocks();
}

// Takes the block off the list (a no-op for a child's copy, which is on no
// list) and closes its descriptors in the same step.
void Untrack(PosixBlock* block) {
  const int saved = errno;
  LockBlocks();
  if (!block->inherited) {
    // Views that outlive the block hold nothing: Close gave the lock up.
    block->views.clear();
    *block->link = block->next;
    if (block->next != nullptr) block->next->link = block->link;
    if (block->fd >= 0) ::close(block->fd);
    if (block->dir_fd >= 0) ::close(block->dir_fd);
    block->fd = -1;
    block->dir_fd = -1;
  }
  UnlockBlocks();
  errno = saved;
}

// Opens one descriptor for `block` (the directory when `dir`, else the data
// file) and records it before any lock is taken on it.
int OpenTracked(PosixBlock* block, bool dir) {
  LockBlocks();
  int fd;
  if (dir) {
    Result<StateDirectory> opened = OpenStateDirectory(block->device.c_str());
    if (opened) {
      block->file_mode = opened->file_mode;
      fd = static_cast<int>(opened->dir.release());
    } else {
      fd = -1;
      errno = static_cast<int>(opened.error());
    }
    block->dir_fd = fd;
  } else {
    fd = OpenStateFile(block->dir_fd, block->file.c_str(), block->file_mode);
    block->fd = fd;
  }
  const int error = errno;
  UnlockBlocks();
  errno = error;
  return fd;
}

// Closes the data file of `block` (to open it again), as Untrack does.
void CloseTrackedFile(PosixBlock* block) {
  const int saved = errno;
  LockBlocks();
  if (block->fd >= 0) ::close(block->fd);
  block->fd = -1;
  UnlockBlocks();
  errno = saved;
}

// Whether the name of `block` still leads to the file it holds open.
bool StillNamed(const PosixBlock& block) {
  struct stat held {};
  struct stat linked {};
  return sys::Fstat(block.fd, &held) == 0 &&
         sys::FstatAt(block.dir_fd, block.file.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(held, linked);
}

}  // namespace

NativeHandle SharedMemoryTraits::Invalid() {
  return 0;
}

void SharedMemoryTraits::Close(NativeHandle handle) {
  PosixBlock* block = From(handle);
  const int saved = errno;
  // A forked child's copy has nothing left to give up.
  if (!block->inherited) {
    ::flock(block->fd, LOCK_UN);
    // Nobody else holds the block when its exclusive lock comes at once: it
    // ends with this close. Untrack closes the file, and the lock with it,
    // after the unlink.
    if (sys::Flock(block->fd, LOCK_EX | LOCK_NB) == 0 && StillNamed(*block)) {
      sys::UnlinkAt(block->dir_fd, block->file.c_str(), 0);
    }
  }
  Untrack(block);
  delete block;
  errno = saved;
}

Result<SharedMemory> SharedMemory::CreateOrOpen(std::string_view kernel_name, std::uint32_t size,
                                                const char* device_path) {
  using R = Result<SharedMemory>;
  std::string file = StateFileName(kernel_name);
  // A block has at least one byte, like a paging-file mapping.
  if (file.empty() || size == 0) {
    errno = EINVAL;
    return R::Failure(EINVAL);
  }
  auto* block = new (std::nothrow) PosixBlock;
  if (block == nullptr) {
    errno = ENOMEM;
    return R::Failure(ENOMEM);
  }
  block->file = std::move(file);
  if (device_path != nullptr) block->device = device_path;
  Track(block);
  auto fail = [&] {
    const int error = errno;
    Untrack(block);
    delete block;
    errno = error;
    return R::Failure(static_cast<SystemCode>(error));
  };
  if (OpenTracked(block, true) < 0) return fail();
  const int dir_fd = block->dir_fd;
  const char* name = block->file.c_str();

  // The guard: held only across the create/open decisions of any block in
  // this directory, by any thread or process. While it is held only the data
  // files' locks are taken, and those wait at most for a last holder that is
  // unlinking its file, which holds no other lock. From here on a failure
  // closes the directory, which ends the guard.
  if (sys::Flock(dir_fd, LOCK_EX) != 0) return fail();
  bool created = false;
  for (;;) {
    if (OpenTracked(block, false) < 0) return fail();
    const int fd = block->fd;
    struct stat info {};
    if (sys::Fstat(fd, &info) != 0) return fail();
    if (!S_ISREG(info.st_mode)) {
      errno = EEXIST;  // the name is taken by something that is not a block
      return fail();
    }
    if (sys::Flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!StillNamed(*block)) {
        // Its last holder unlinked it between our open and our lock.
        CloseTrackedFile(block);
        continue;
      }
      // No holder: the file is new or left by holders that died. Start
      // afresh: truncating first drops any stale bytes, and the blocks are
      // reserved (zeros) rather than left sparse, so that a full file system
      // fails here instead of killing the host (SIGBUS) at its first store
      // into the view.
      if (sys::Ftruncate(fd, 0) != 0 || sys::Fallocate(fd, static_cast<off_t>(size)) != 0) {
        const int error = errno;
        sys::UnlinkAt(dir_fd, name, 0);
        errno = error;
        return fail();
      }
      created = true;
      // Join the holders. Never waits: under the guard nobody else can take
      // a lock on a file without holders, and converting our own is allowed.
      // (Should it fail, the lock is gone and the file is left unheld, so
      // the next opener starts it afresh.)
      if (sys::Flock(fd, LOCK_SH | LOCK_NB) != 0) return fail();
      break;
    }
    if (errno != EWOULDBLOCK) return fail();
    // Held: by its holders, or for a moment by a last holder that is
    // unlinking it, whose close this waits out.
    if (sys::Flock(fd, LOCK_SH) != 0) return fail();
    if (StillNamed(*block)) break;
    CloseTrackedFile(block);
  }
  {
    const int saved = errno;
    ::flock(dir_fd, LOCK_UN);  // the guard
    errno = saved;
  }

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
  LockBlocks();
  void* address = sys::Mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, block.fd, 0);
  const int error = errno;
  bool listed = false;
  if (address != MAP_FAILED) {
    try {
      block.views.push_back({address, size_});
      listed = true;
    } catch (const std::bad_alloc&) {
    }
  }
  UnlockBlocks();
  if (address == MAP_FAILED) {
    errno = error;
    return MappedView();
  }
  if (!listed) {
    // A view a fork could not move would pass the hold on.
    ::munmap(address, size_);
    errno = ENOMEM;
    return MappedView();
  }
  return MappedView(address, size_);
}

bool SharedMemory::Unlinked() const {
  if (!valid()) return false;
  const PosixBlock& block = *From(handle_.get());
  if (block.inherited || block.fd < 0) return false;
  struct stat info {};
  return sys::Fstat(block.fd, &info) == 0 && info.st_nlink == 0;
}

void MappedView::reset() {
  if (address_ != nullptr) {
    const int saved = errno;
    // Off its block's list and unmapped in one step, so that a fork sees it
    // either listed and mapped or gone.
    LockBlocks();
    for (PosixBlock* block = g_blocks; block != nullptr; block = block->next) {
      for (auto view = block->views.begin(); view != block->views.end(); ++view) {
        if (view->address == address_) {
          block->views.erase(view);
          break;
        }
      }
    }
    ::munmap(address_, size_);
    UnlockBlocks();
    errno = saved;
  }
  address_ = nullptr;
  size_ = 0;
}

}  // namespace lodera::platform
