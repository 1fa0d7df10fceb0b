// The capture file: pcapng appended by every process that captures into it.
//
// Each process writes its Section Header and Interface Description with its
// first exchange, and each exchange as one write of its two records, under
// the file's lock, so that the blocks of different threads and processes
// never mix and a write that fails half-way can be taken back out. A forked
// child writes a section of its own with its first exchange.

#include "device/capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "api/last_error.h"  // LODERA_PRINTF
#include "device/byte_order.h"
#include "device/capture_format.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/system_error.h"

namespace lodera::capture {

std::atomic<State> g_state{State::kUnknown};

namespace {

// Keeps the threads of one process apart while they start capture or write
// a record; taken inside the adapter's mutex, with no other lock of the
// library, and never held while waiting for anything but the file's lock,
// which another process holds for one write. A fork can happen while a
// thread of the parent holds it: the holder is known by its process, so a
// child takes over a hold that no thread of its own has.
class ProcessLock {
 public:
  void lock() {
    const std::uint32_t self = platform::CurrentProcessId();
    for (;;) {
      std::uint32_t holder = 0;
      if (holder_.compare_exchange_weak(holder, self, std::memory_order_acquire)) return;
      if (holder != self && holder != 0 &&
          holder_.compare_exchange_weak(holder, self, std::memory_order_acquire)) {
        return;
      }
      std::this_thread::yield();
    }
  }
  void unlock() { holder_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> holder_{0};
};

constinit ProcessLock g_lock;
// Opened once, never closed: a thread still inside an exchange while the
// process ends must not write into a descriptor number reused meanwhile.
platform::AppendFile* g_file = nullptr;
char g_target[512] = {};
std::uint32_t g_section_pid = 0;  // the process whose section the file has (under g_lock)
std::atomic<std::uint32_t> g_number{0};

void Say(const char* format, ...) LODERA_PRINTF(1, 2);
void Say(const char* format, ...) {
  char line[768];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "lodera: %s\n", line);
}

// The system's text for `code` without its line break.
void SystemText(platform::SystemCode code, char* out, std::size_t size) {
  std::size_t length = platform::SystemErrorMessage(code, out, size);
  while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r')) out[--length] = '\0';
  if (length == 0) {
    std::snprintf(out, size, "system error %lu (0x%lX)", static_cast<unsigned long>(code),
                  static_cast<unsigned long>(code));
  }
}

// Little-endian pieces of a block, into a buffer made for the largest.
class Block {
 public:
  Block(std::uint8_t* out, std::size_t& used) : out_(out), used_(used) {}
  void U8(std::uint8_t v) { out_[used_++] = v; }
  void U16(std::uint16_t v) {
    bytes::PutLe16(out_ + used_, v);
    used_ += 2;
  }
  void U32(std::uint32_t v) {
    bytes::PutLe32(out_ + used_, v);
    used_ += 4;
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v));
    U32(static_cast<std::uint32_t>(v >> 32));
  }
  void Bytes(const void* data, std::size_t size) {
    if (size > 0) std::memcpy(out_ + used_, data, size);
    used_ += size;
  }
  void Pad() {
    while (used_ % 4 != 0) out_[used_++] = 0;
  }
  void Option(std::uint16_t code, const void* data, std::uint16_t size) {
    U16(code);
    U16(size);
    Bytes(data, size);
    Pad();
  }
  // Begins a block; End writes both of its lengths.
  std::size_t Begin(std::uint32_t type) {
    const std::size_t start = used_;
    U32(type);
    U32(0);
    return start;
  }
  void End(std::size_t start) {
    U16(kOptionEnd);
    U16(0);
    const std::uint32_t length = static_cast<std::uint32_t>(used_ - start + 4);
    bytes::PutLe32(out_ + start + 4, length);
    U32(length);
  }

 private:
  std::uint8_t* out_;
  std::size_t& used_;
};

constexpr std::size_t kSectionRoom = 160;
constexpr std::size_t kRecordRoom = 32 + kRecordHead + kMaxPathBytes + tovik::kPacketSize + 16;
constexpr std::size_t kBufferSize = kSectionRoom + 2 * kRecordRoom;

void AppendSection(Block& block, std::uint32_t pid) {
  std::size_t start = block.Begin(kSectionHeader);
  block.U32(kByteOrderMagic);
  block.U16(1);
  block.U16(0);
  block.U64(~0ull);  // section length not known
  static const char kApplication[] = "Lodera";
  block.Option(kOptionShbUserAppl, kApplication, sizeof kApplication - 1);
  block.End(start);

  start = block.Begin(kInterfaceDescription);
  block.U16(kLinkType);
  block.U16(0);
  block.U32(0);  // no snapshot length
  char name[40];
  const int length =
      std::snprintf(name, sizeof name, "lodera pid %lu", static_cast<unsigned long>(pid));
  block.Option(kOptionIfName, name, static_cast<std::uint16_t>(length));
  const std::uint8_t resolution = kNanosecondResolution;
  block.Option(kOptionIfTsresol, &resolution, 1);
  block.End(start);
}

struct RecordHead {
  std::uint8_t direction;
  std::uint8_t result;
  std::uint32_t number;
  std::uint32_t pid;
  std::uint32_t tid;
  std::int32_t port;
  std::uint32_t system_error;
};

void AppendRecord(Block& block, const RecordHead& head, std::uint64_t time_ns, const char* path,
                  std::size_t path_size, const std::uint8_t* data, std::size_t data_size) {
  const std::size_t start = block.Begin(kEnhancedPacket);
  const std::uint32_t captured = static_cast<std::uint32_t>(kRecordHead + path_size + data_size);
  block.U32(0);  // interface 0 of the section
  block.U32(static_cast<std::uint32_t>(time_ns >> 32));
  block.U32(static_cast<std::uint32_t>(time_ns));
  block.U32(captured);
  block.U32(captured);
  block.U8(kRecordVersion);
  block.U8(head.direction);
  block.U8(head.result);
  block.U8(platform::SystemCodesAreErrno() ? kFlagErrno : 0);
  block.U32(head.number);
  block.U32(head.pid);
  block.U32(head.tid);
  block.U32(static_cast<std::uint32_t>(head.port));
  block.U32(head.system_error);
  block.U16(static_cast<std::uint16_t>(path_size));
  block.U16(static_cast<std::uint16_t>(data_size));
  block.Bytes(path, path_size);
  block.Bytes(data, data_size);
  block.Pad();
  const std::uint32_t flags = head.direction == kRequest ? kEpbOutbound : kEpbInbound;
  std::uint8_t flag_bytes[4];
  bytes::PutLe32(flag_bytes, flags);
  block.Option(kOptionEpbFlags, flag_bytes, 4);
  block.End(start);
}

std::uint32_t ReadLe32(const platform::AppendFile& file, std::int64_t at, bool& ok) {
  std::uint8_t word[4];
  ok = file.ReadAt(at, word, 4) == 4;
  return ok ? bytes::GetLe32(word) : 0;
}

// Whether the block that ends the file is whole.
bool EndsWhole(const platform::AppendFile& file, std::int64_t size) {
  bool ok = false;
  const std::uint32_t length = ReadLe32(file, size - 4, ok);
  if (!ok || length < 12 || length % 4 != 0 || length > size) return false;
  const std::uint32_t leading = ReadLe32(file, size - length + 4, ok);
  return ok && leading == length;
}

// The end of the last whole block, walking the blocks from the start.
std::int64_t WholeBlocksEnd(const platform::AppendFile& file, std::int64_t size) {
  std::int64_t at = 0;
  while (at + 12 <= size) {
    bool ok = false;
    const std::uint32_t length = ReadLe32(file, at + 4, ok);
    if (!ok || length < 12 || length % 4 != 0 || at + length > size) break;
    const std::uint32_t trailing = ReadLe32(file, at + length - 4, ok);
    if (!ok || trailing != length) break;
    at += length;
  }
  return at;
}

// Looks at what the file holds before this process appends to it, under
// the file's lock: nothing, or a capture (of which a block cut by a process
// that was killed in the middle of its write is taken out). False when it
// holds something else.
bool AcceptExisting(platform::AppendFile& file) {
  const std::int64_t size = file.Size();
  if (size == 0) return true;
  bool ok = false;
  const std::uint32_t type = size >= 28 ? ReadLe32(file, 0, ok) : 0;
  const std::uint32_t magic = ok ? ReadLe32(file, 8, ok) : 0;
  if (!ok || type != kSectionHeader || magic != kByteOrderMagic) {
    Say("%s does not hold a capture; capture stays off (remove it or name another file)", g_target);
    return false;
  }
  if (EndsWhole(file, size)) return true;
  const std::int64_t whole = WholeBlocksEnd(file, size);
  if (whole == 0 || !file.CutTo(whole)) {
    Say("%s ends in a cut block that cannot be taken out; capture stays off", g_target);
    return false;
  }
  Say("%s ended in a cut block; it was taken out", g_target);
  return true;
}

bool Open(const char* target) {
  std::snprintf(g_target, sizeof g_target, "%s", target);
  platform::Result<platform::AppendFile> opened = platform::AppendFile::Open(target);
  if (!opened) {
    char text[256];
    SystemText(opened.error(), text, sizeof text);
    Say("cannot capture to %s (%s); capture stays off", g_target, text);
    return false;
  }
  if (!opened->IsRegular()) {
    Say("cannot capture to %s (not a regular file); capture stays off", g_target);
    return false;
  }
  auto* file = new (std::nothrow) platform::AppendFile(std::move(opened).value());
  if (file == nullptr) return false;
  const bool locked = file->Lock();
  const bool accepted = AcceptExisting(*file);
  if (locked) file->Unlock();
  if (!accepted) {
    delete file;
    return false;
  }
  g_file = file;
  return true;
}

}  // namespace

bool Start() {
  std::lock_guard<ProcessLock> hold(g_lock);
  State state = g_state.load(std::memory_order_relaxed);
  if (state == State::kUnknown) {
    const char* target = platform::ReadEnvironment("LODERA_CAPTURE");
    state = target != nullptr && *target != '\0' && Open(target) ? State::kOn : State::kOff;
    g_state.store(state, std::memory_order_relaxed);
  }
  return state == State::kOn;
}

std::uint64_t WallNow() {
  return platform::WallClockNanoseconds();
}

std::uint64_t MonotonicNow() {
  return platform::MonotonicNanoseconds();
}

void Record(const ExchangeView& exchange, const std::uint8_t* request_copy,
            std::uint64_t started_wall, std::uint64_t started_ns, const platform::IoResult& io) {
  const std::uint64_t ended_ns = platform::MonotonicNanoseconds();
  RecordHead head{};
  head.pid = platform::CurrentProcessId();
  head.tid = platform::CurrentThreadId();
  head.port = exchange.port;
  head.number = g_number.fetch_add(1, std::memory_order_relaxed) + 1;
  std::uint32_t reply_size = 0;
  switch (io.status) {
    case platform::IoStatus::Completed:
      head.result = static_cast<std::uint8_t>(Result::kCompleted);
      reply_size =
          io.bytes_returned < exchange.reply_size ? io.bytes_returned : exchange.reply_size;
      break;
    case platform::IoStatus::OpenFailed:
      head.result = static_cast<std::uint8_t>(Result::kOpenFailed);
      break;
    case platform::IoStatus::EventFailed:
      head.result = static_cast<std::uint8_t>(Result::kEventFailed);
      break;
    case platform::IoStatus::Failed:
      head.result = static_cast<std::uint8_t>(Result::kFailed);
      break;
    case platform::IoStatus::TimedOut:
      head.result = static_cast<std::uint8_t>(Result::kTimedOut);
      break;
  }
  if (io.status != platform::IoStatus::Completed) head.system_error = io.error;
  const char* path = exchange.device_path != nullptr ? exchange.device_path : "";
  std::size_t path_size = std::strlen(path);
  if (path_size > kMaxPathBytes) path_size = kMaxPathBytes;

  std::uint8_t buffer[kBufferSize];
  std::size_t used = 0;
  Block block(buffer, used);

  // The capture's own failure keeps the system error that the exchange
  // left for the layer above.
  const platform::SystemCode exchange_error = platform::LastSystemError();
  {
    std::lock_guard<ProcessLock> hold(g_lock);
    if (g_state.load(std::memory_order_relaxed) != State::kOn) return;
    const bool new_section = g_section_pid != head.pid;
    if (new_section) AppendSection(block, head.pid);
    head.direction = kRequest;
    AppendRecord(block, head, started_wall, path, path_size, request_copy, exchange.request_size);
    head.direction = kReply;
    AppendRecord(block, head, started_wall + (ended_ns - started_ns), path, path_size,
                 exchange.reply, reply_size);

    const bool locked = g_file->Lock();
    std::size_t done = 0;
    const platform::AppendOutcome outcome = g_file->Append(buffer, used, done);
    if (outcome == platform::AppendOutcome::Whole) {
      if (new_section) g_section_pid = head.pid;
    } else {
      const platform::SystemCode error = platform::LastSystemError();
      // Under the lock no other process has appended since.
      if (locked && done > 0) {
        const std::int64_t size = g_file->Size();
        if (size >= static_cast<std::int64_t>(done))
          g_file->CutTo(size - static_cast<std::int64_t>(done));
      }
      g_state.store(State::kOff, std::memory_order_relaxed);
      char text[256];
      if (outcome == platform::AppendOutcome::TooBig) {
        std::snprintf(text, sizeof text, "the process's file-size limit");
      } else {
        SystemText(error, text, sizeof text);
      }
      Say("cannot write to %s (%s); capture stops", g_target, text);
    }
    if (locked) g_file->Unlock();
  }
  platform::SetLastSystemError(exchange_error);
}

}  // namespace lodera::capture
