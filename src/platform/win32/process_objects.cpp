// The process's objects are the system's named ones: a paging-file mapping
// and a mutex in the log-on's local namespace, whose names carry the process
// id, so that every module of the process finds the same two.
#include "platform/process_objects.h"

#include <new>
#include <utility>

#include "platform/named_mutex.h"
#include "platform/shared_memory.h"
#include "platform/win32/windows_api.h"

namespace lodera::platform {
namespace {

struct Win32Block {
  SharedMemory mapping;
  MappedView view;
};

}  // namespace

NativeHandle ProcessBlockTraits::Invalid() {
  return 0;
}

void ProcessBlockTraits::Close(NativeHandle handle) {
  delete reinterpret_cast<Win32Block*>(handle);
}

Result<ProcessBlock> ProcessBlock::CreateOrOpen(std::string_view name, std::uint32_t size) {
  using R = Result<ProcessBlock>;
  Result<SharedMemory> opened = SharedMemory::CreateOrOpen(name, size);
  if (!opened) return R::Failure(opened.error());
  MappedView view = opened->Map();
  if (view.address() == nullptr) return R::Failure(GetLastError());
  auto* block = new (std::nothrow) Win32Block{std::move(opened).value(), std::move(view)};
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return R::Failure(ERROR_NOT_ENOUGH_MEMORY);
  }
  ProcessBlock result;
  result.created_ = block->mapping.created();
  result.address_ = block->view.address();
  result.handle_.reset(reinterpret_cast<NativeHandle>(block));
  return result;
}

NativeHandle ProcessMutexTraits::Invalid() {
  return 0;
}

void ProcessMutexTraits::Close(NativeHandle handle) {
  delete reinterpret_cast<SystemMutex*>(handle);
}

Result<ProcessMutex> ProcessMutex::CreateOrOpen(std::string_view name) {
  using R = Result<ProcessMutex>;
  Result<SystemMutex> opened = SystemMutex::CreateOrOpen(name);
  if (!opened) return R::Failure(opened.error());
  auto* mutex = new (std::nothrow) SystemMutex(std::move(opened).value());
  if (mutex == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return R::Failure(ERROR_NOT_ENOUGH_MEMORY);
  }
  ProcessMutex result;
  result.handle_.reset(reinterpret_cast<NativeHandle>(mutex));
  return result;
}

bool ProcessMutex::Lock() {
  if (!valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // A holder that ended without releasing leaves it abandoned; the waiter
  // owns it all the same.
  const WaitResult waited = reinterpret_cast<SystemMutex*>(handle_.get())->Wait(kWaitForever);
  return waited == WaitResult::Obtained || waited == WaitResult::Abandoned;
}

void ProcessMutex::Unlock() {
  if (valid()) reinterpret_cast<SystemMutex*>(handle_.get())->Release();
}

}  // namespace lodera::platform
