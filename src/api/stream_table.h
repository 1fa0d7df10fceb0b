// Streams and the process-wide StreamTable of 32 slots with the legacy stream.
//
// The table holds one reference to every open SpiStream and each call in
// progress holds one more, so a close from another thread never frees a
// stream in use. Handles rotate: 1, 2, ..., 31, 0, 1, ... skipping open ones.
//
// Lock order: the table's lock is the outermost of the library; a last
// release frees the TovikStream under it, which takes the registry lock.
// A fork takes both, in that order, before any lock of the platform and
// holds them through the fork, so a child finds them free.
#pragma once

#include <cstdint>

#include <lodera/spifns.h>

namespace lodera {

struct TovikStream;

inline constexpr int kMaxStreams = SPIFNS_MAX_STREAMS;
inline constexpr std::int32_t kNoHandle = SPIFNS_NO_STREAM;

struct SpiStream {
  std::int32_t references;  // the table's one, plus one per call holding the stream
  std::int32_t handle;      // kNoHandle until entered
  TovikStream* device;      // owned
};

// Load step 4 and its clean-up. Unload frees the slot array and the lock but
// leaves streams that are still open alone.
void StreamTable_Load();
void StreamTable_Unload();

// Enters a stream that holds exactly its creator's reference, which then
// becomes the table's. Returns the new handle (also stored in the record), or
// -1 when 32 streams are open. Throws std::bad_alloc when the slot array
// cannot be allocated; the table is then unchanged.
int StreamTable_Enter(SpiStream* stream);
// Null for a handle outside 0-31 or an empty slot; otherwise the stream with
// one more reference, to be given back with StreamTable_Release.
SpiStream* StreamTable_Acquire(int handle);
SpiStream* StreamTable_AcquireLegacy();
// Null is ignored. The last release destroys the TovikStream and the record.
void StreamTable_Release(SpiStream* stream);
// Removes the table's reference to the stream in `handle`'s slot (nothing for
// an empty slot or a handle outside 0-31) and forgets the legacy stream when
// it was that one.
void StreamTable_Close(int handle);
// As StreamTable_Close for the stream's handle, but only while that slot still
// holds this very stream: a holder can close what it holds without closing a
// newer stream that has taken the same handle meanwhile.
void StreamTable_CloseStream(SpiStream* stream);
// The number of open streams, read without the lock.
int StreamTable_Count();

// Makes `stream` the legacy stream unless there is one already.
enum class LegacyClaim {
  kClaimed,  // `stream` is the legacy stream now
  kTaken,    // another stream is the legacy stream
  kGone,     // `stream` is no longer in the table (closed by another thread)
};
LegacyClaim StreamTable_ClaimLegacy(SpiStream* stream);

// RAII form of acquire/release used by the call frame of the exports.
class StreamRef {
 public:
  StreamRef() = default;
  explicit StreamRef(SpiStream* stream) : stream_(stream) {}
  ~StreamRef() { StreamTable_Release(stream_); }
  // Takes over `stream`'s reference, giving back the one held before.
  void Reset(SpiStream* stream) {
    StreamTable_Release(stream_);
    stream_ = stream;
  }
  StreamRef(const StreamRef&) = delete;
  StreamRef& operator=(const StreamRef&) = delete;
  SpiStream* get() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }
  SpiStream* operator->() const { return stream_; }

 private:
  SpiStream* stream_ = nullptr;
};

}  // namespace lodera
