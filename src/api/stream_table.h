// Streams and the process-wide StreamTable of 32 slots with the legacy stream.
//
// The table holds one reference to every open SpiStream and each call in
// progress holds one more, so a close from another thread never frees a
// stream in use. Handles rotate: 1, 2, ..., 31, 0, 1, ... skipping open ones.
//
// Lock order: the table's lock is the outermost of the library; a last
// release frees the TovikStream under it, which takes the registry lock.
#pragma once

#include <cstdint>

namespace lodera {

struct TovikStream;

inline constexpr int kMaxStreams = 32;
inline constexpr std::int32_t kNoHandle = 2147483647;

struct SpiStream {
  std::int32_t references;
  std::int32_t handle;
  TovikStream* device;
};

// Load step 4 and its clean-up.
void StreamTable_Load();
void StreamTable_Unload();

// Returns the new handle, or -1 when 32 streams are open.
int StreamTable_Enter(SpiStream* stream);
SpiStream* StreamTable_Acquire(int handle);
SpiStream* StreamTable_AcquireLegacy();
void StreamTable_Release(SpiStream* stream);
void StreamTable_Close(int handle);
int StreamTable_Count();

// RAII form of acquire/release used by the call frame of the exports.
class StreamRef {
 public:
  explicit StreamRef(SpiStream* stream) : stream_(stream) {}
  ~StreamRef() { StreamTable_Release(stream_); }
  StreamRef(const StreamRef&) = delete;
  StreamRef& operator=(const StreamRef&) = delete;
  SpiStream* get() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }
  SpiStream* operator->() const { return stream_; }

 private:
  SpiStream* stream_;
};

}  // namespace lodera
