// LODERA_CAPTURE=FILE: every exchange with a driver appended to FILE as
// pcapng (capture_format.h, docs/tracing.md). The transport wraps its one
// exchange in Captured(); with capture off that costs one relaxed load.
//
// The variable is read once per process, at its first exchange. A file that
// cannot be opened or written turns capture off with one line on standard
// error; an exchange never fails because of its capture.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "device/opcodes.h"
#include "platform/device_io.h"

namespace lodera::capture {

// What the record of one exchange names besides the driver's answer.
struct ExchangeView {
  const std::uint8_t* request;  // the driver's input: 4-byte header, then the send length
  std::uint32_t request_size;
  const std::uint8_t* reply;  // where the driver writes its reply (may overlap the request)
  std::uint32_t reply_size;   // the most it may write
  const char* device_path;
  std::int32_t port;  // -1: no stream (discovery)
};

enum class State : int { kUnknown, kOff, kOn };
extern std::atomic<State> g_state;

// Reads LODERA_CAPTURE and opens the file, once per process; whether
// capture is on.
bool Start();

inline bool On() {
  const State state = g_state.load(std::memory_order_relaxed);
  return state == State::kOn || (state == State::kUnknown && Start());
}

// Appends the exchange's request and reply records.
void Record(const ExchangeView& exchange, const std::uint8_t* request_copy,
            std::uint64_t started_wall, std::uint64_t started_ns, const platform::IoResult& io);
std::uint64_t WallNow();
std::uint64_t MonotonicNow();

// Runs `exchange` (which returns the platform's IoResult) and, with capture
// on, records it. The request is copied first: a single command's reply
// lands in its own packet.
template <class Exchange>
platform::IoResult Captured(const ExchangeView& view, Exchange&& exchange) {
  if (!On()) return exchange();
  std::uint8_t request[tovik::kPacketSize];
  const std::uint32_t size = view.request_size < sizeof request
                                 ? view.request_size
                                 : static_cast<std::uint32_t>(sizeof request);
  std::memcpy(request, view.request, size);
  const std::uint64_t wall = WallNow();
  const std::uint64_t started = MonotonicNow();
  const platform::IoResult io = exchange();
  ExchangeView copy = view;
  copy.request_size = size;
  Record(copy, request, wall, started, io);
  return io;
}

}  // namespace lodera::capture
