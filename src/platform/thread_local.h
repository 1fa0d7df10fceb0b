// Thread-local indexes and fixed global memory blocks.
//
// A thread-local index is a process-wide slot holding one pointer per thread,
// null until the thread stores one. Indexes are plain 32-bit numbers so that
// they can be shared between modules of one process through shared memory.
// On POSIX an index may have a function that runs when a thread ends with a
// value other than null there (given that value, which then reads null);
// Windows does nothing for a thread's values when it ends.
//
// Global blocks are fixed, zero-filled allocations from the system
// (GlobalAlloc on Windows, calloc on POSIX), independent of the C++ heap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lodera::platform {

using TlsIndex = std::uint32_t;
inline constexpr TlsIndex kInvalidTlsIndex = 0xFFFFFFFFu;

// Returns kInvalidTlsIndex when the system has no index left. `at_thread_end`
// (POSIX only, may be null) is called on an ending thread with its value.
TlsIndex TlsAllocate(void (*at_thread_end)(void* value) = nullptr);
void TlsRelease(TlsIndex index);
void* TlsGet(TlsIndex index);
bool TlsSet(TlsIndex index, void* value);

// Null when the system has no memory.
void* GlobalAllocate(std::size_t bytes);
void GlobalRelease(void* block);

}  // namespace lodera::platform
