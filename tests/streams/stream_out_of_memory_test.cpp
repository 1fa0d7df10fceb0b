// Memory exhaustion during stream creation: whichever allocation fails, the
// host gets 257 "Out of memory", no handle and no stream, and everything that
// creation had allocated is freed (LeakSanitizer checks that at exit).
//
// This program replaces the global operator new, which liblodera.so uses as
// well, with one that can be told to fail the Nth allocation of this thread.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "exports/host.h"
#include "support/test_env.h"

namespace {

// Allocations of this thread still to go before one fails; 0: none fails.
thread_local int t_allocations_until_failure = 0;
// The largest single allocation this thread may make; 0: no limit.
thread_local std::size_t t_largest_allocation = 0;

bool ThisAllocationFails() {
  return t_allocations_until_failure > 0 && --t_allocations_until_failure == 0;
}

void* Allocate(std::size_t size, std::size_t alignment) {
  if (ThisAllocationFails()) return nullptr;
  if (t_largest_allocation != 0 && size > t_largest_allocation) return nullptr;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = Allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

// Every form, so that nothing the library allocates reaches another allocator.
void* operator new(std::size_t size) {
  return AllocateOrThrow(size, kPlain);
}
void* operator new[](std::size_t size) {
  return AllocateOrThrow(size, kPlain);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace lodera::test {
namespace {

// Fails the 1st, 2nd, ... allocation of one creation until a creation no
// longer reaches the failing one; returns how many allocations it made.
int FailEachAllocationOfCreation() {
  const int before = spifns_count_streams();
  int failing = 1;
  for (; failing < 1000; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    int handle = 0;
    t_allocations_until_failure = failing;
    const int result = spifns_stream_init(&handle);
    const bool reached = t_allocations_until_failure == 0;
    t_allocations_until_failure = 0;
    if (!reached) {
      EXPECT_EQ(result, 0) << LastHostError().message;
      if (result == 0) spifns_stream_close(handle);
      break;
    }
    if (result == 0) {
      // An allocation whose failure creation may survive; the stream must
      // then be whole.
      EXPECT_STREQ(spifns_stream_getvar(handle, "SPIPORT"), "-1");
      spifns_stream_close(handle);
      continue;
    }
    const HostError error = LastHostError();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(handle, 2147483647);
    EXPECT_EQ(error.code, 257) << error.message;
    EXPECT_EQ(error.value, 0u);
    EXPECT_EQ(error.message, "Out of memory");
    EXPECT_EQ(spifns_count_streams(), before);
  }
  EXPECT_LT(failing, 1000);
  return failing - 1;
}

// The stream's adapter is reachable: the library came through whole.
void ExpectWorkingStream(const char* port, const char* device_id) {
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0) << LastHostError().message;
  SpiAction select{};
  select.type = SpiAction::SetVar;
  select.name = "SPIPORT";
  select.value = port;
  EXPECT_EQ(spifns_stream_sequence(handle, &select, 1), 0) << LastHostError().message;
  char id[16] = {};
  EXPECT_EQ(spifns_stream_get_device_id(handle, id, sizeof id), 0);
  EXPECT_STREQ(id, device_id);
  spifns_stream_close(handle);
}

TEST(StreamInitOutOfMemory, WhileAnotherStreamHoldsTheRegistry) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000", "id=2000"});
  int holder = -1;
  ASSERT_EQ(spifns_stream_init(&holder), 0);

  // At least the stream record and its device state.
  EXPECT_GE(FailEachAllocationOfCreation(), 2);
  EXPECT_EQ(spifns_count_streams(), 1);
  ExpectWorkingStream("1", "tovik2000");
  spifns_stream_close(holder);
  EXPECT_EQ(spifns_count_streams(), 0);
}

// The first stream of the process also discovers the adapters and allocates
// the slot array, so here every allocation of the whole creation path fails
// once, discovery's included.
TEST(StreamInitOutOfMemory, FirstStreamWithDiscovery) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000", "id=2000"});
  ASSERT_EQ(spifns_count_streams(), 0);

  EXPECT_GE(FailEachAllocationOfCreation(), 4);
  EXPECT_EQ(spifns_count_streams(), 0);
  ExpectWorkingStream("1", "tovik2000");
  EXPECT_EQ(spifns_count_streams(), 0);
}

// An operation that runs out of memory answers 257 through its export instead
// of unwinding into the host, and the stream stays usable.
TEST(OperationOutOfMemory, SequenceAnswersOutOfMemoryAndTheStreamGoesOn) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  SpiAction select{};
  select.type = SpiAction::SetVar;
  select.name = "SPIPORT";
  select.value = "0";
  ASSERT_EQ(spifns_stream_sequence(handle, &select, 1), 0) << LastHostError().message;

  std::vector<unsigned short> words(600);
  SpiAction read{};
  read.type = SpiAction::Read;
  read.address = 0x100;
  read.length = static_cast<std::uint32_t>(words.size());
  read.data = words.data();
  int failing = 1;
  int out_of_memory = 0;
  for (; failing < 1000; ++failing) {
    SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
    spifns_clear_last_error();
    t_allocations_until_failure = failing;
    const int result = spifns_stream_sequence(handle, &read, 1);
    const bool reached = t_allocations_until_failure == 0;
    t_allocations_until_failure = 0;
    if (!reached) {
      EXPECT_EQ(result, 0) << LastHostError().message;
      break;
    }
    if (result != 0) {
      ++out_of_memory;
      EXPECT_EQ(result, 1);
      EXPECT_EQ(LastHostError().code, 257) << LastHostError().message;
    }
  }
  EXPECT_LT(failing, 1000);
  EXPECT_GT(out_of_memory, 0) << "a sequence allocates its list of pieces";
  EXPECT_EQ(spifns_stream_sequence(handle, &read, 1), 0) << LastHostError().message;
  spifns_stream_close(handle);
}

// An absurd request still runs in order and fails with its own error.
// The sequence engine sizes its list of pieces from a
// pre-scan; 700,000 reads of 65,535 words behind a failing set plan 91
// million pieces, past std::vector's max_size() on a 32-bit host, where
// reserve() threw std::length_error out through the export. Here this thread
// stands for such a host by refusing any single allocation above 256 MB (the
// reservation asked for 3.6 GB, whose failure then read as 257). The set
// fails first, so the host gets its error, and nothing is sent.
TEST(OperationOutOfMemory, AnAbsurdRequestFailsWithItsOwnErrorWithoutAnException) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  SpiAction select{};
  select.type = SpiAction::SetVar;
  select.name = "SPIPORT";
  select.value = "0";
  ASSERT_EQ(spifns_stream_sequence(handle, &select, 1), 0) << LastHostError().message;

  constexpr std::size_t kReads = 700000;
  std::vector<unsigned short> words(65535);
  std::vector<SpiAction> actions(kReads + 1);
  actions[0].type = SpiAction::SetVar;
  actions[0].name = "SPIMUL";
  actions[0].value = "17";
  for (std::size_t i = 1; i <= kReads; ++i) {
    actions[i].type = SpiAction::Read;
    actions[i].address = 0;
    actions[i].length = 65535;
    actions[i].data = words.data();
  }
  const std::uint64_t before = emulator->Stats("tovik00").exchanges;
  spifns_clear_last_error();
  int result = -1;
  t_largest_allocation = std::size_t{256} << 20;
  try {
    result = spifns_stream_sequence(handle, actions.data(), static_cast<int>(actions.size()));
  } catch (...) {
    t_largest_allocation = 0;
    ADD_FAILURE() << "an exception left spifns_stream_sequence";
  }
  t_largest_allocation = 0;
  EXPECT_EQ(result, 1);
  const HostError error = LastHostError();
  EXPECT_EQ(error.code, 1) << error.message;
  EXPECT_EQ(error.message, "SPIMUL is out of range (valid value: 0 - 16)");
  EXPECT_EQ(emulator->Stats("tovik00").exchanges, before);
  spifns_stream_close(handle);
}

TEST(OperationOutOfMemory, EnumerationRecordsOutOfMemoryAndCallsNothing) {
  TestEnvironment env;
  auto emulator = StartEmulator(env, {"id=1000"});
  int handle = -1;
  ASSERT_EQ(spifns_stream_init(&handle), 0);
  int calls = 0;
  auto count = [](int, const char*, void* user) { ++*static_cast<int*>(user); };
  spifns_clear_last_error();
  t_allocations_until_failure = 1;
  spifns_enumerate_ports(count, &calls);
  t_allocations_until_failure = 0;
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(LastHostError().code, 257);
  spifns_enumerate_ports(count, &calls);
  EXPECT_EQ(calls, 1);
  spifns_stream_close(handle);
}

}  // namespace
}  // namespace lodera::test
