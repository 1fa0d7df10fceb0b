#include "shared/named_mutex.h"

#include <memory>
#include <new>

#include "platform/named_mutex.h"

namespace lodera {
namespace {

constexpr char kKernelPrefix[] = "qel_mutex_";

}  // namespace

// The system mutex and the levels this object holds of it. Kept out of line
// so that the header needs no platform type but the critical section.
struct NamedMutex::Record {
  platform::SystemMutex mutex;  // invalid when the system refused the name
  std::int32_t count = 0;
};

std::string NamedMutex::KernelName(const char* name) {
  std::string kernel = kKernelPrefix;
  if (name != nullptr) kernel += name;
  for (std::size_t i = sizeof kKernelPrefix - 1; i < kernel.size(); ++i) {
    switch (kernel[i]) {
      case '.':
      case '\\':
      case '/':
      case '"':
      case '*':
        kernel[i] = '-';
        break;
      default:
        break;
    }
  }
  return kernel;
}

NamedMutex::NamedMutex(const char* name, const char* device_path) {
  // The record is only handed to the object once nothing more can throw, so
  // a failed allocation of the name leaks nothing.
  auto record = std::make_unique<Record>();
  platform::Result<platform::SystemMutex> opened =
      platform::SystemMutex::CreateOrOpen(KernelName(name), device_path);
  if (opened) record->mutex = std::move(opened).value();
  record_ = record.release();
}

NamedMutex::~NamedMutex() {
  // Forced release: every level goes, even when a release is refused.
  while (record_->count != 0) {
    if (--record_->count == 0) record_->mutex.Release();
  }
  delete record_;  // closes the handle
}

bool NamedMutex::Lock(std::uint32_t timeout_ms) {
  if (record_->count != 0) {
    ++record_->count;
    return true;
  }
  if (!record_->mutex.valid()) return false;
  switch (record_->mutex.Wait(timeout_ms)) {
    case platform::WaitResult::Obtained:
    case platform::WaitResult::Abandoned:
      record_->count = 1;
      break;
    case platform::WaitResult::TimedOut:
    case platform::WaitResult::Failed:
      break;
  }
  return record_->count != 0;
}

void NamedMutex::Unlock() {
  if (record_->count == 0) return;
  if (--record_->count > 0) return;
  // A refused release keeps the level: the object still counts itself the
  // holder.
  if (!record_->mutex.Release()) record_->count = 1;
}

bool NamedMutex::IsLocked() const {
  return record_->count != 0;
}

}  // namespace lodera
