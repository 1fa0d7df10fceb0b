/**
 * @file lodera.hpp
 * @brief A header-only C++17 layer over spifns.h: RAII streams, batches and
 * exceptions.
 *
 * Every member is one or a few calls of the exports, nothing re-implemented;
 * a failed call throws lodera::Error made from the calling thread's last
 * error. The thread rules of spifns.h hold unchanged: one thread at a time
 * per Stream, any number of Streams at once.
 */
#ifndef LODERA_LODERA_HPP
#define LODERA_LODERA_HPP

#include <lodera/spifns.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

/** @brief Lodera's C++ layer. */
namespace lodera {

static_assert(std::is_same_v<std::uint16_t, unsigned short>,
              "chip words are the unsigned short of the C interface");

/**
 * @brief A failed call: the code, value and message that the library recorded
 * as the calling thread's last error.
 */
class Error : public std::runtime_error {
 public:
  /**
   * @brief An error with the given record.
   * @param code    A #spifns_error value (0 when the library recorded none).
   * @param value   The record's value.
   * @param message The record's message.
   */
  Error(int code, unsigned value, const std::string& message)
      : std::runtime_error(Describe(code, value, message)),
        code_(code),
        value_(value),
        message_(message) {}

  /** @brief The code, a #spifns_error value. @return The code. */
  int code() const noexcept { return code_; }
  /** @brief The value (an address for some codes, else 0). @return The value. */
  unsigned value() const noexcept { return value_; }
  /** @brief The library's message. @return The message. */
  const std::string& message() const noexcept { return message_; }
  /** @brief The code's name (spifns_error_name()). @return The name, or "unknown". */
  const char* name() const noexcept {
    const char* text = spifns_error_name(code_);
    return text != nullptr ? text : "unknown";
  }

  /**
   * @brief The calling thread's last error, for a call that reported failure.
   * @param what The failed operation, used only when nothing was recorded.
   * @return The error (code 0 when the library recorded none).
   */
  static Error FromLast(const char* what) {
    unsigned value = 0;
    const char* message = nullptr;
    const int code = spifns_get_last_error32(&value, &message);
    if (code == 0) return Error(0, 0, std::string(what) + " failed without recording an error");
    return Error(code, value, message != nullptr ? message : "");
  }

 private:
  // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict) about its own
  // std::string operator+ chains, and hosts build with warnings as errors.
  static std::string Describe(int code, unsigned value, const std::string& message) {
    std::string text = "[";
    text += std::to_string(code);
    text += "] ";
    text += message;
    if (value != 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%#x", value);
      text += " (value ";
      text += hex;
      text += ")";
    }
    return text;
  }

  int code_;
  unsigned value_;
  std::string message_;
};

/** @cond INTERNAL */
namespace detail {

inline void Check(int result, const char* what) {
  if (result != 0) throw Error::FromLast(what);
}

// The length field of an entry: a count the field cannot hold is passed as
// the largest value, which the library refuses as too long.
inline std::uint32_t Length(std::size_t count) {
  return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
}

inline SpiAction Transfer(bool write, std::uint32_t address, std::uint16_t* words,
                          std::size_t count) {
  SpiAction action{};
  action.type = write ? SPIACTION_WRITE : SPIACTION_READ;
  action.address = address;
  action.length = Length(count);
  action.data = words;
  return action;
}

inline SpiAction SetVar(const char* name, const char* value) {
  SpiAction action{};
  action.type = SPIACTION_SETVAR;
  action.name = name;
  action.value = value;
  return action;
}

}  // namespace detail
/** @endcond */

/** @brief A port as spifns_enumerate_ports() reports it. */
struct Port {
  int number;       /**< The port number, the value SPIPORT takes. */
  std::string name; /**< Its description, "USB SPI (ID)". */
};

/** @cond INTERNAL */
namespace detail {

inline void SPIFNS_CALL CollectPort(int number, const char* name, void* user) {
  static_cast<std::vector<Port>*>(user)->push_back({number, name != nullptr ? name : ""});
}

}  // namespace detail
/** @endcond */

class Batch;

/**
 * @brief An open stream; closed by its destructor. Move-only.
 */
class Stream {
 public:
  /** @brief Opens a stream with no adapter selected. @throws Error */
  Stream() { detail::Check(spifns_stream_init(&handle_), "spifns_stream_init"); }

  /**
   * @brief Opens a stream and selects the adapter at @p port (SPIPORT).
   * @param port A port number or an adapter id.
   * @throws Error (the stream is closed again)
   */
  explicit Stream(int port) : Stream() { set("SPIPORT", std::to_string(port)); }

  /** @brief Closes the stream (and clears the calling thread's last error). */
  ~Stream() { Close(); }

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /** @brief Takes over @p other's stream. @param other Left without a stream. */
  Stream(Stream&& other) noexcept
      : handle_(std::exchange(other.handle_, kClosed)), sink_(std::move(other.sink_)) {}

  /**
   * @brief Closes this stream and takes over @p other's.
   * @param other Left without a stream.
   * @return This stream.
   */
  Stream& operator=(Stream&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kClosed);
      sink_ = std::move(other.sink_);
    }
    return *this;
  }

  /** @brief The handle for the spifns_stream_ functions. @return The handle. */
  int handle() const noexcept { return handle_; }

  /**
   * @brief Reads @p count words at @p address.
   * @param address The first word's chip address.
   * @param count   The number of words.
   * @return The words.
   * @throws Error
   */
  std::vector<std::uint16_t> read(std::uint32_t address, std::size_t count) {
    std::vector<std::uint16_t> words(count);
    read(address, words.data(), words.size());
    return words;
  }

  /**
   * @brief Reads @p count words at @p address into @p words.
   * @param address The first word's chip address.
   * @param words   Room for @p count words.
   * @param count   The number of words.
   * @throws Error
   */
  void read(std::uint32_t address, std::uint16_t* words, std::size_t count) {
    SpiAction action = detail::Transfer(false, address, words, count);
    detail::Check(spifns_stream_sequence(handle_, &action, 1), "read");
  }

  /**
   * @brief Writes @p words at @p address.
   * @param address The first word's chip address.
   * @param words   The words.
   * @throws Error
   */
  void write(std::uint32_t address, const std::vector<std::uint16_t>& words) {
    write(address, words.data(), words.size());
  }

  /**
   * @brief Writes @p count words from @p words at @p address.
   * @param address The first word's chip address.
   * @param words   The words; the library only reads them.
   * @param count   The number of words.
   * @throws Error
   */
  void write(std::uint32_t address, const std::uint16_t* words, std::size_t count) {
    SpiAction action = detail::Transfer(true, address, const_cast<std::uint16_t*>(words), count);
    detail::Check(spifns_stream_sequence(handle_, &action, 1), "write");
  }

  /**
   * @brief A variable's value (spifns_stream_getvar()); clears the calling
   * thread's last error first, to see whether reading it failed.
   * @param name The variable's name.
   * @return Its text.
   * @throws Error when the stream is gone or reading it asked the adapter and
   *         that failed.
   */
  std::string get(const std::string& name) const {
    spifns_clear_last_error();
    std::string value = spifns_stream_getvar(handle_, name.c_str());
    if (spifns_get_last_error32(nullptr, nullptr) != 0) throw Error::FromLast("get");
    return value;
  }

  /**
   * @brief Sets a variable, as a sequence of one set-variable entry.
   * @param name  The variable's name.
   * @param value Its new value as text.
   * @throws Error
   */
  void set(const std::string& name, const std::string& value) {
    SpiAction action = detail::SetVar(name.c_str(), value.c_str());
    detail::Check(spifns_stream_sequence(handle_, &action, 1), "set");
  }

  /** @brief Selects the adapter at @p port. @param port A port number or an adapter id. @throws
   * Error */
  void select(int port) { set("SPIPORT", std::to_string(port)); }

  /** @brief The clock in kHz (SPICLOCK). @return The clock value. @throws Error */
  double clock() const { return std::strtod(get("SPICLOCK").c_str(), nullptr); }

  /**
   * @brief Sets the clock (SPICLOCK): the nearest delay, at most SPIMAXCLOCK.
   * @param khz The clock wanted, in kHz.
   * @return The clock set, in kHz.
   * @throws Error
   */
  double set_clock(double khz) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", khz);
    set("SPICLOCK", text);
    return clock();
  }

  /** @brief The adapter's clock delay (SPI_DELAY). @return The delay. @throws Error */
  unsigned delay() const {
    return static_cast<unsigned>(std::strtoul(get("SPI_DELAY").c_str(), nullptr, 10));
  }

  /** @brief Sets the clock delay (SPI_DELAY). @param delay The delay. @throws Error */
  void set_delay(unsigned delay) { set("SPI_DELAY", std::to_string(delay)); }

  /** @brief The selected adapter's id, "tovikID". @return The id text. @throws Error */
  std::string device_id() const {
    char buffer[64] = {};
    detail::Check(spifns_stream_get_device_id(handle_, buffer, sizeof buffer), "device_id");
    return buffer;
  }

  /** @brief Whether the XAP processor is stopped. @return True when stopped. @throws Error */
  bool xap_stopped() const {
    const spifns_xap_state state = spifns_stream_halvane_xap_stopped(handle_);
    if (state == SPIFNS_XAP_FAILED) throw Error::FromLast("xap_stopped");
    return state == SPIFNS_XAP_STOPPED;
  }

  /**
   * @brief Starts the HVCMD channel.
   * @param first  The first parameter word.
   * @param second The second parameter word.
   * @throws Error
   */
  void hvcmd_init(std::uint16_t first, std::uint16_t second) {
    detail::Check(spifns_stream_hvcmd_init(handle_, first, second), "hvcmd_init");
  }

  /**
   * @brief Sends one HVCMD.
   * @param words The command (at most 508 words).
   * @param check Whether a failed answer throws.
   * @return The answer.
   * @throws Error
   */
  std::vector<std::uint16_t> hvcmd(std::vector<std::uint16_t> words, bool check = true) {
    const auto length = static_cast<unsigned short>(words.size() > 0xFFFF ? 0xFFFF : words.size());
    detail::Check(spifns_stream_hvcmd_cmd(handle_, words.data(), length, check ? 1 : 0), "hvcmd");
    return words;
  }

  /**
   * @brief Runs an adapter command ("DFU", "SPISLOWER"); its result is only
   * in the last error, which is cleared first.
   * @param command The command's name.
   * @throws Error
   */
  void command(const std::string& command) {
    spifns_clear_last_error();
    spifns_stream_command(handle_, command.c_str());
    if (spifns_get_last_error32(nullptr, nullptr) != 0) throw Error::FromLast("command");
  }

  /**
   * @brief Sends the stream's debug texts to @p sink (on the calling thread,
   * inside the call); an empty function turns them off.
   * @param sink Receives each text.
   * @throws Error
   */
  void on_debug(std::function<void(const char*)> sink) {
    auto next =
        sink ? std::make_unique<std::function<void(const char*)>>(std::move(sink)) : nullptr;
    spifns_clear_last_error();
    spifns_stream_set_debug_callback(handle_, next ? &Stream::Forward : nullptr, next.get());
    if (spifns_get_last_error32(nullptr, nullptr) != 0) throw Error::FromLast("on_debug");
    sink_ = std::move(next);
  }

  /** @brief A batch of entries that runs as one sequence on this stream. @return The batch. */
  Batch batch();

 private:
  static constexpr int kClosed = 2147483647;

  static int SPIFNS_CALL Forward(const char* text, void* user) {
    (*static_cast<std::function<void(const char*)>*>(user))(text);
    return 0;
  }

  void Close() noexcept {
    if (handle_ != kClosed) spifns_stream_close(std::exchange(handle_, kClosed));
  }

  int handle_ = kClosed;
  // The debug sink lives on the heap, so its address, which the library
  // holds, survives moves of the Stream.
  std::unique_ptr<std::function<void(const char*)>> sink_;
};

/**
 * @brief Entries collected and then sent as one spifns_stream_sequence(), in
 * few exchanges with the adapter.
 */
class Batch {
 public:
  /** @brief An empty batch for @p stream, which must outlive it. @param stream The stream. */
  explicit Batch(Stream& stream) : stream_(&stream) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  /** @brief Takes over @p other's entries. @param other Left empty. */
  Batch(Batch&& other) noexcept = default;
  /** @brief Takes over @p other's entries. @param other Left empty. @return This batch. */
  Batch& operator=(Batch&& other) noexcept = default;

  /**
   * @brief Adds a read of @p count words at @p address into @p words.
   * @param address The first word's chip address.
   * @param words   Room for @p count words, filled by run().
   * @param count   The number of words.
   * @return This batch.
   */
  Batch& read(std::uint32_t address, std::uint16_t* words, std::size_t count) {
    actions_.push_back(detail::Transfer(false, address, words, count));
    return *this;
  }

  /**
   * @brief Adds a write of @p words (copied now) at @p address.
   * @param address The first word's chip address.
   * @param words   The words.
   * @return This batch.
   */
  Batch& write(std::uint32_t address, std::vector<std::uint16_t> words) {
    std::vector<std::uint16_t>& kept = words_.emplace_back(std::move(words));
    actions_.push_back(detail::Transfer(true, address, kept.data(), kept.size()));
    return *this;
  }

  /**
   * @brief Adds a variable set.
   * @param name  The variable's name.
   * @param value Its value as text.
   * @return This batch.
   */
  Batch& set(std::string name, std::string value) {
    const std::string& kept_name = texts_.emplace_back(std::move(name));
    const std::string& kept_value = texts_.emplace_back(std::move(value));
    actions_.push_back(detail::SetVar(kept_name.c_str(), kept_value.c_str()));
    return *this;
  }

  /** @brief The number of entries. @return The count. */
  std::size_t size() const noexcept { return actions_.size(); }

  /** @brief Sends every entry as one sequence. @throws Error */
  void run() {
    detail::Check(spifns_stream_sequence(stream_->handle(), actions_.data(),
                                         static_cast<int>(actions_.size())),
                  "batch");
  }

 private:
  Stream* stream_;
  std::vector<SpiAction> actions_;
  // Deques: their elements stay where they are as more are added, so the
  // entries' pointers into them stay valid.
  std::deque<std::vector<std::uint16_t>> words_;
  std::deque<std::string> texts_;
};

inline Batch Stream::batch() {
  return Batch(*this);
}

/**
 * @brief The ports of the adapters present. The library knows them while a
 * stream is open, so one is opened for the question.
 * @return The ports, in increasing order.
 * @throws Error
 */
inline std::vector<Port> ports() {
  std::vector<Port> found;
  Stream stream;
  spifns_enumerate_ports(&detail::CollectPort, &found);
  return found;
}

}  // namespace lodera

#endif  // LODERA_LODERA_HPP
