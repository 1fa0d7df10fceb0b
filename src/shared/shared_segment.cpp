#include "shared/shared_segment.h"

#include <string>

namespace lodera {
namespace {

constexpr char kKernelPrefix[] = "qel_shm_";

}  // namespace

SharedSegment::SharedSegment(const char* name, std::uint32_t size)
    : name_(name != nullptr ? name : ""),
      size_(size),
      section_(CriticalSection_Create()),
      mutex_(name_.c_str()) {}

SharedSegment::~SharedSegment() {
  // Unmap, then give up the hold on the block; the mutex and then the
  // critical section go with the members, in that order. No lock is taken:
  // nobody else can reach the object any more.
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
        platform::SharedMemory::CreateOrOpen(kKernelPrefix + name_, size_);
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

CacheSegment::CacheSegment(const char* name, unsigned words)
    : SharedSegment(name, static_cast<std::uint32_t>(2 * words)), words_(words) {
  MapAndFill();
}

std::uint16_t* CacheSegment::Words() {
  if (IsMapped()) return static_cast<std::uint16_t*>(Map());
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
