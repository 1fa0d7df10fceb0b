// Shared blocks are file mappings backed by the paging file: the system keeps
// a block while any handle to it is open and hands the next creator a fresh,
// zero-filled one, which is exactly the lifetime the callers rely on.
#include "platform/shared_memory.h"

#include <utility>

#include "platform/system_error.h"
#include "platform/win32/windows_api.h"

namespace lodera::platform {

using win32::FromHandle;
using win32::ToHandle;

NativeHandle SharedMemoryTraits::Invalid() {
  return 0;
}

void SharedMemoryTraits::Close(NativeHandle handle) {
  CloseHandle(ToHandle(handle));
}

void MappedView::reset() {
  if (address_ != nullptr) UnmapViewOfFile(address_);
  address_ = nullptr;
  size_ = 0;
}

Result<SharedMemory> SharedMemory::CreateOrOpen(std::string_view kernel_name, std::uint32_t size,
                                                const char*) {
  const std::wstring name = win32::WidenBytes(kernel_name);
  HANDLE handle =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
  // Read at once: the next call may change it.
  const DWORD error = GetLastError();
  if (handle == nullptr) return Result<SharedMemory>::Failure(error);
  SharedMemory memory;
  memory.handle_.reset(FromHandle(handle));
  memory.size_ = size;
  memory.created_ = error != ERROR_ALREADY_EXISTS;
  return memory;
}

MappedView SharedMemory::Map() {
  if (!handle_.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  void* address = MapViewOfFile(ToHandle(handle_.get()), FILE_MAP_WRITE, 0, 0, size_);
  if (address == nullptr) return {};
  return MappedView(address, size_);
}

bool SharedMemory::Unlinked() const {
  return false;  // a paging-file mapping has no name to lose
}

}  // namespace lodera::platform
