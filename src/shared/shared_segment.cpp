#include "shared/shared_segment.h"

#include <atomic>
#include <mutex>
#include <string>

#include "platform/fork.h"
#include "shared/constant_lock.h"

namespace lodera {
namespace {

constexpr char kKernelPrefix[] = "qel_shm_";

}  // namespace

// Every live segment, for the fork steps to hold each one's critical section
// through the fork. Lock order: the stream table's lock and the port
// registry's may be held when `lock` is taken (a stream's segments are
// destroyed under the table's); nothing is taken while it is held but, by a
// fork's prepare step, the segments' critical sections. No thread inside a
// critical section takes it: Map neither builds nor destroys a segment.
struct SegmentList {
  // Held only to link or unlink a segment, and by a fork from its prepare
  // step until the fork has happened.
  static constinit ConstantLock lock;
  static constinit SharedSegment* head;
  static constinit bool fork_registered;  // under `lock`

  // Callers hold `lock`. Registering under it cannot meet a fork that waits
  // for it: a fork runs only the steps registered before it began.
  static void RegisterForkSteps() {
    if (!fork_registered)
      fork_registered =
          platform::AtFork(platform::LockRank::kSharedSegments, &Prepare, &Parent, &Child);
  }

  static void Link(SharedSegment* segment) {
    std::lock_guard<ConstantLock> hold(lock);
    RegisterForkSteps();
    segment->next_ = head;
    if (head != nullptr) head->prev_ = segment;
    head = segment;
  }

  static void Unlink(SharedSegment* segment) {
    std::lock_guard<ConstantLock> hold(lock);
    if (segment->prev_ != nullptr) {
      segment->prev_->next_ = segment->next_;
    } else if (head == segment) {
      head = segment->next_;
    }
    if (segment->next_ != nullptr) segment->next_->prev_ = segment->prev_;
    segment->prev_ = segment->next_ = nullptr;
  }

  // Waits for every thread inside a segment's Map to leave it; a new segment
  // waits to be linked until the fork has happened, so none is missed.
  static void Prepare() {
    lock.lock();
    for (SharedSegment* segment = head; segment != nullptr; segment = segment->next_) {
      if (segment->section_ != nullptr) segment->section_->Enter();
    }
  }

  static void Parent() {
    for (SharedSegment* segment = head; segment != nullptr; segment = segment->next_) {
      if (segment->section_ != nullptr) segment->section_->Leave();
    }
    lock.unlock();
  }

  // The child's thread cannot give up the holds that the parent's forking
  // thread took: each critical section is made anew. The list's lock has no
  // owner and is simply let go.
  static void Child() {
    for (SharedSegment* segment = head; segment != nullptr; segment = segment->next_) {
      if (segment->section_ != nullptr) segment->section_->Reinitialize();
    }
    lock.unlock();
  }
};

constinit ConstantLock SegmentList::lock;
constinit SharedSegment* SegmentList::head = nullptr;
constinit bool SegmentList::fork_registered = false;

void SharedSegment_Load() {
  std::lock_guard<ConstantLock> hold(SegmentList::lock);
  SegmentList::RegisterForkSteps();
}

SharedSegment::SharedSegment(const char* name, std::uint32_t size, const char* device_path)
    : name_(name != nullptr ? name : ""),
      device_(device_path != nullptr ? device_path : ""),
      size_(size),
      section_(CriticalSection_Create()),
      mutex_(name_.c_str(), device_path) {
  // Linked before any thread can enter the section (CacheSegment's fill
  // runs after this), so that a fork never misses a hold.
  SegmentList::Link(this);
}

SharedSegment::~SharedSegment() {
  // Unlinked first, so that a fork no longer reaches it; then unmap and give
  // up the hold on the block; the mutex and then the critical section go
  // with the members, in that order. No other lock is taken: nobody else
  // can reach the object any more.
  SegmentList::Unlink(this);
  view_.reset();
  mapping_ = platform::SharedMemory();
}

void* SharedSegment::Map() {
  if (void* address = address_.load(std::memory_order_acquire)) return address;

  CriticalSectionGuard guard(section_.get());
  // The result is ignored: without the mutex the block is still mapped, only
  // its creation is not serialised with other processes.
  mutex_.Lock(kInfinite);
  if (address_.load(std::memory_order_relaxed) == nullptr) {
    platform::Result<platform::SharedMemory> opened =
        platform::SharedMemory::CreateOrOpen(kKernelPrefix + name_, size_, device_.c_str());
    if (opened) {
      platform::SharedMemory mapping = std::move(opened).value();
      platform::MappedView view = mapping.Map();
      if (view.address() != nullptr) {
        created_ = mapping.created();
        mapping_ = std::move(mapping);
        view_ = std::move(view);
        address_.store(view_.address(), std::memory_order_release);
      }
      // Otherwise the hold ends here: a failed Map keeps nothing, and the
      // next call starts again from the beginning.
    }
  }
  mutex_.Unlock();
  return address_.load(std::memory_order_relaxed);
}

bool SharedSegment::DropUnlinked() {
  if (!IsMapped() || !mapping_.Unlinked()) return false;
  address_.store(nullptr, std::memory_order_release);
  view_.reset();
  mapping_ = platform::SharedMemory();
  created_ = false;
  return true;
}

CacheSegment::CacheSegment(const char* name, unsigned words, const char* device_path)
    : SharedSegment(name, static_cast<std::uint32_t>(2 * words), device_path), words_(words) {
  MapAndFill();
}

std::uint16_t* CacheSegment::Words() {
  // One fstat: a block whose file a cleaner removed would go on answering
  // with what this process last saw, while the others share a new one.
  if (IsMapped() && !Unlinked()) return static_cast<std::uint16_t*>(Map());
  {
    CriticalSectionGuard guard(Section());
    DropUnlinked();
  }
  return MapAndFill();
}

std::uint16_t* CacheSegment::MapAndFill() {
  // The critical section first, as Map takes it, so that a late map from
  // several threads fills at most once; then the mutex, held from before the
  // block exists until it is filled, so that no other process sees a fresh
  // block before it reads "nothing cached". Both nest inside Map.
  CriticalSectionGuard guard(Section());
  const bool was_mapped = IsMapped();
  Mutex().Lock(kInfinite);
  auto* block = static_cast<std::uint16_t*>(Map());
  if (block != nullptr && !was_mapped && WasCreated()) {
    for (unsigned i = 0; i < words_; ++i) block[i] = kNotCached;
  }
  Mutex().Unlock();
  return block;
}

}  // namespace lodera
