/**
 * @file lodera.hpp
 * @brief A header-only C++17 layer over spifns.h: RAII streams, batches and
 * exceptions.
 *
 * Every member is one or a few calls of the exports, nothing re-implemented;
 * a failed call throws lodera::Error made from the calling thread's last
 * error. The thread rules of spifns.h hold unchanged: one thread at a time
 * per Stream, any number of Streams at once.
 *
 * The layer takes on what the C contract leaves to its caller: a debug sink
 * may throw (its exception comes out of the call that ran it), reads and
 * writes that would run past word 0xFFFF are refused unless asked for, and
 * transfers longer than one entry may carry are split. It needs C++17 with
 * exceptions; C hosts and older C++ include lodera/spifns.h alone.
 */
#ifndef LODERA_LODERA_HPP
#define LODERA_LODERA_HPP

/** @cond INTERNAL */
#if defined(_MSVC_LANG)
#define LODERA_HPP_CPLUSPLUS _MSVC_LANG
#else
#define LODERA_HPP_CPLUSPLUS __cplusplus
#endif
/** @endcond */

#if LODERA_HPP_CPLUSPLUS < 201703L
static_assert(LODERA_HPP_CPLUSPLUS >= 201703L,
              "lodera/lodera.hpp needs C++17 (-std=c++17 or later); with older C++ or C, "
              "include lodera/spifns.h, the C interface, alone");
#elif !defined(__cpp_exceptions) && !defined(_CPPUNWIND)
static_assert(false,
              "lodera/lodera.hpp reports every failure by throwing lodera::Error and needs "
              "exceptions (drop -fno-exceptions); without them, include lodera/spifns.h alone");
#else

#include <lodera/spifns.h>
#include <lodera/version.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

/** @brief Lodera's C++ layer. */
namespace lodera {

static_assert(std::is_same_v<std::uint16_t, unsigned short>,
              "chip words are the unsigned short of the C interface");

/**
 * @brief The category of the library's codes: its name is "lodera", and a
 * code's message its name from spifns_error_name() ("unknown" for others).
 * @return The one category.
 */
inline const std::error_category& category() noexcept {
  class Category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "lodera"; }
    std::string message(int code) const override {
      const char* text = spifns_error_name(code);
      return text != nullptr ? text : "unknown";
    }
  };
  static const Category instance;
  return instance;
}

}  // namespace lodera

/** @brief Makes the #spifns_error values comparable with a std::error_code. */
namespace std {
template <>
struct is_error_code_enum<spifns_error> : true_type {};
}  // namespace std

/**
 * @brief A #spifns_error value as a std::error_code of lodera::category(), so
 * that <tt>error.code() == SPIFNS_ERR_NOT_FOUND</tt> compares as expected.
 * @param code The code.
 * @return The error code.
 */
inline std::error_code make_error_code(spifns_error code) noexcept {
  return {static_cast<int>(code), lodera::category()};
}

namespace lodera {

/**
 * @brief A failed call: the code, value and message that the library recorded
 * as the calling thread's last error.
 *
 * code() is a std::error_code of category() (compare it with a #spifns_error
 * value, or take code().value()). Copies share one immutable record, so
 * copying never throws.
 */
class Error : public std::system_error {
 public:
  /**
   * @brief An error with the given record.
   * @param code    A #spifns_error value (0 when the library recorded none).
   * @param value   The record's value.
   * @param message The record's message.
   */
  Error(int code, unsigned value, const std::string& message)
      : std::system_error(std::error_code(code, category())),
        value_(value),
        texts_(std::make_shared<const Texts>(Texts{message, Describe(code, value, message)})) {}

  /** @brief The value (an address for some codes, else 0). @return The value. */
  unsigned value() const noexcept { return value_; }
  /** @brief The library's message, as it recorded it. @return The message. */
  const std::string& message() const noexcept { return texts_->message; }
  /** @brief The code's name (spifns_error_name()). @return The name, or "unknown". */
  const char* name() const noexcept {
    const char* text = spifns_error_name(code().value());
    return text != nullptr ? text : "unknown";
  }
  /**
   * @brief "[CODE] MESSAGE (value 0xVALUE)" on one line: the message's line
   * breaks and runs of spaces become one space.
   * @return The text.
   */
  const char* what() const noexcept override { return texts_->what.c_str(); }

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
  struct Texts {
    std::string message;
    std::string what;
  };

  // The library joins the parts of a message with line breaks; what() reads
  // as one line, as Python's str() of the same error.
  static std::string OneLine(const std::string& message) {
    std::string line;
    for (const char c : message) {
      const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      if (space) {
        if (!line.empty() && line.back() != ' ') line += ' ';
        continue;
      }
      if ((c == ':' || c == ';' || c == ',' || c == '.') && !line.empty() && line.back() == ' ')
        line.pop_back();
      line += c;
    }
    if (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  }

  // Appended piece by piece: GCC 12 at -O2 warns (-Wrestrict) about its own
  // std::string operator+ chains, and hosts build with warnings as errors.
  static std::string Describe(int code, unsigned value, const std::string& message) {
    std::string text = "[";
    text += std::to_string(code);
    text += "] ";
    text += OneLine(message);
    if (value != 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%#x", value);
      text += " (value ";
      text += hex;
      text += ")";
    }
    return text;
  }

  unsigned value_;
  std::shared_ptr<const Texts> texts_;
};

static_assert(std::is_nothrow_copy_constructible_v<Error>, "an Error copies without throwing");

/**
 * @brief Whether a read or write may run past word #SPIFNS_MAX_ADDRESS and go
 * on at word 0, as the chip's address counter does.
 */
enum class Wrap : bool {
  refuse = false, /**< Throw std::out_of_range instead (the default). */
  allow = true    /**< Go on at word 0. */
};

/** @brief A port as spifns_enumerate_ports() reports it. */
struct Port {
  int number;       /**< The port number, the value SPIPORT takes. */
  std::string name; /**< Its description, "USB SPI (ID)". */
  /** The adapter's id (SPIPORT takes it too), or none when the adapter did
   * not report one and the name shows the port number instead. */
  std::optional<std::uint32_t> id;
};

/** @brief One row of the library's variable table (spifns_getvarlist()). */
struct Variable {
  std::string name;          /**< The variable's name, in upper case. */
  std::string default_value; /**< Its default as text. */
  int flags;                 /**< 1 for SPIPORT and TOVIKMODE, else 0. */
};

/** @brief The versions a host was built against and runs with. */
struct Version {
  /** The loaded library's interface version (spifns_get_version()). */
  int interface_version;
  /** The release whose headers the host was compiled with (lodera/version.h). */
  const char* release;
};

/** @cond INTERNAL */
namespace detail {

inline void Check(int result, const char* what) {
  if (result != 0) throw Error::FromLast(what);
}

inline SpiAction Transfer(bool write, std::uint32_t address, std::uint16_t* words,
                          std::uint32_t count) {
  SpiAction action{};
  action.type = write ? SPIACTION_WRITE : SPIACTION_READ;
  action.address = address;
  action.length = count;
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

// Appends the entries of one read or write: one entry, or for more words
// than an entry may carry, entries of a whole number of pieces each (so that
// splitting costs no exchange), their addresses going on at 0 past the last
// word. A transfer that would run past the last word is refused unless
// `wrap` allows it; a start beyond the last word is left to the library,
// which refuses it with its own error.
inline void AppendTransfer(std::vector<SpiAction>& actions, bool write, std::uint32_t address,
                           std::uint16_t* words, std::size_t count, Wrap wrap) {
  constexpr std::uint64_t kSpace = std::uint64_t{SPIFNS_MAX_ADDRESS} + 1;
  if (wrap == Wrap::refuse && address < kSpace && address + std::uint64_t{count} > kSpace) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s of %llu words at %#x runs past 0xffff; pass lodera::Wrap::allow to go on "
                  "at word 0",
                  write ? "write" : "read", static_cast<unsigned long long>(count),
                  static_cast<unsigned>(address));
    throw std::out_of_range(text);
  }
  if (count <= SPIFNS_MAX_LENGTH || address >= kSpace) {
    // Longer than an entry may carry only with a bad address: the library
    // says which is wrong.
    const auto length = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
    actions.push_back(Transfer(write, address, words, length));
    return;
  }
  const std::size_t piece = write ? SPIFNS_WRITE_PIECE_WORDS : SPIFNS_READ_PIECE_WORDS;
  const std::size_t chunk = SPIFNS_MAX_LENGTH / piece * piece;
  if ((count - 1) / chunk + 1 > static_cast<std::size_t>(INT32_MAX) - actions.size())
    throw std::length_error("lodera: a transfer of more entries than one sequence may hold");
  for (std::size_t done = 0; done < count; done += chunk) {
    const auto length = static_cast<std::uint32_t>(count - done < chunk ? count - done : chunk);
    const auto start = static_cast<std::uint32_t>((address + done) % kSpace);
    actions.push_back(Transfer(write, start, words + done, length));
  }
}

inline int Count(const std::vector<SpiAction>& actions) {
  return static_cast<int>(actions.size());
}

// What a Stream and its batches share: the handle, and the debug sink with
// the exception it threw during the running call. The library holds its
// address as the callback's datum while a sink is set, so it lives on the
// heap and moves of the Stream leave it in place.
struct StreamState {
  using Sink = std::function<void(const char*)>;

  int handle = SPIFNS_NO_STREAM;
  std::shared_ptr<const Sink> sink;
  std::exception_ptr thrown;

  // The callback: an exception must not cross the library (which may be
  // sending the text from a destructor), so the first one is kept and
  // the rest of the call's texts dropped; Rethrow() raises it once the
  // library has returned.
  static int SPIFNS_CALL Forward(const char* text, void* user) {
    auto* state = static_cast<StreamState*>(user);
    if (state->thrown) return 0;
    const std::shared_ptr<const Sink> sink = state->sink;  // may replace itself
    if (!sink) return 0;
    try {
      (*sink)(text != nullptr ? text : "");
    } catch (...) {
      state->thrown = std::current_exception();
    }
    return 0;
  }

  void Rethrow() {
    if (thrown) std::rethrow_exception(std::exchange(thrown, nullptr));
  }

  // After a call that reports failure by its result: the sink's exception
  // first, then the call's own failure.
  void Check(int result, const char* what) {
    Rethrow();
    detail::Check(result, what);
  }
};

struct PortCollector {
  std::vector<Port> found;
  std::exception_ptr thrown;

  static void SPIFNS_CALL Collect(int number, const char* name, void* user) {
    auto* self = static_cast<PortCollector*>(user);
    if (self->thrown) return;
    try {
      Port port{number, name != nullptr ? name : "", std::nullopt};
      // "USB SPI (ID)": below the first adapter id the number is the port's.
      const std::size_t open = port.name.rfind('(');
      if (open != std::string::npos && open + 2 < port.name.size() && port.name.back() == ')') {
        std::uint64_t id = 0;
        bool digits = true;
        for (std::size_t i = open + 1; digits && i + 1 < port.name.size(); ++i) {
          const char c = port.name[i];
          digits = c >= '0' && c <= '9' && id <= 0xFFFFFFFFu;
          id = id * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits && id >= SPIFNS_FIRST_ADAPTER_ID && id <= 0xFFFFFFFFu)
          port.id = static_cast<std::uint32_t>(id);
      }
      self->found.push_back(std::move(port));
    } catch (...) {
      self->thrown = std::current_exception();
    }
  }
};

// Numbers in variable texts, whatever the host's locale says.
inline std::string FormatClock(double khz) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text.setf(std::ios::fixed);
  text.precision(6);
  text << khz;
  return text.str();
}

inline double ParseClock(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  return value;
}

}  // namespace detail
/** @endcond */

class Batch;

/**
 * @brief An open stream; closed by its destructor or close(). Move-only.
 *
 * Members that throw do so after the library's call has returned: an
 * lodera::Error for the call's failure, or whatever the debug sink threw
 * during it.
 */
class Stream {
 public:
  /** @brief Opens a stream with no adapter selected. @throws Error */
  Stream() : state_(std::make_shared<detail::StreamState>()) {
    detail::Check(spifns_stream_init(&state_->handle), "spifns_stream_init");
  }

  /**
   * @brief Opens a stream and selects the adapter at @p port (SPIPORT).
   * @param port A port number or an adapter id.
   * @throws Error (the stream is closed again)
   */
  explicit Stream(int port) : Stream() { set("SPIPORT", std::to_string(port)); }

  /**
   * @brief Takes over an open handle from spifns_stream_init(), which this
   * Stream then closes.
   * @param handle The handle; #SPIFNS_NO_STREAM gives a Stream that is not open.
   * @return The Stream.
   */
  [[nodiscard]] static Stream adopt(int handle) {
    Stream stream(Unopened{});
    stream.state_->handle = handle;
    return stream;
  }

  /** @brief Closes the stream, ignoring what a debug sink throws. */
  ~Stream() {
    Close();
    if (state_) state_->thrown = nullptr;
  }

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /** @brief Takes over @p other's stream. @param other Left without a stream. */
  Stream(Stream&& other) noexcept = default;

  /**
   * @brief Closes this stream and takes over @p other's.
   * @param other Left without a stream.
   * @return This stream.
   */
  Stream& operator=(Stream&& other) noexcept {
    if (this != &other) {
      Close();
      if (state_) state_->thrown = nullptr;
      state_ = std::move(other.state_);
    }
    return *this;
  }

  /**
   * @brief The handle for the spifns_stream_ functions.
   * @return The handle, #SPIFNS_NO_STREAM when closed or moved from.
   */
  [[nodiscard]] int handle() const noexcept { return state_ ? state_->handle : SPIFNS_NO_STREAM; }

  /** @brief Whether this Stream holds a handle. @return True until close(), release() or a move. */
  [[nodiscard]] bool is_open() const noexcept { return handle() != SPIFNS_NO_STREAM; }

  /**
   * @brief Closes the stream now (spifns_stream_close(), which clears the
   * calling thread's last error); does nothing when it is not open. Batches
   * of this stream fail from then on.
   * @throws anything the debug sink threw while the stream closed.
   */
  void close() {
    Close();
    if (state_) state_->Rethrow();
  }

  /**
   * @brief Gives up the handle without closing it; the caller closes it. The
   * debug sink is removed first, as the library would otherwise call it
   * after this Stream is gone.
   * @return The handle, #SPIFNS_NO_STREAM when none was held.
   */
  [[nodiscard]] int release() noexcept {
    if (!is_open()) return SPIFNS_NO_STREAM;
    if (state_->sink) spifns_stream_set_debug_callback(state_->handle, nullptr, nullptr);
    state_->sink = nullptr;
    state_->thrown = nullptr;
    return std::exchange(state_->handle, SPIFNS_NO_STREAM);
  }

  /**
   * @brief Reads @p count words at @p address; more than one entry may carry
   * go as several entries of one sequence.
   * @param address The first word's chip address.
   * @param count   The number of words.
   * @param wrap    Whether the words may run past 0xFFFF and go on at 0.
   * @return The words.
   * @throws std::out_of_range when they would run past 0xFFFF unasked; Error
   */
  [[nodiscard]] std::vector<std::uint16_t> read(std::uint32_t address, std::size_t count,
                                                Wrap wrap = Wrap::refuse) {
    std::vector<std::uint16_t> words(count);
    read(address, words.data(), words.size(), wrap);
    return words;
  }

  /**
   * @brief Reads @p count words at @p address into @p words.
   * @param address The first word's chip address.
   * @param words   Room for @p count words.
   * @param count   The number of words.
   * @param wrap    Whether the words may run past 0xFFFF and go on at 0.
   * @throws std::out_of_range when they would run past 0xFFFF unasked; Error
   */
  void read(std::uint32_t address, std::uint16_t* words, std::size_t count,
            Wrap wrap = Wrap::refuse) {
    std::vector<SpiAction> actions;
    detail::AppendTransfer(actions, false, address, words, count, wrap);
    Run(actions, "read");
  }

  /**
   * @brief Writes @p words at @p address.
   * @param address The first word's chip address.
   * @param words   The words.
   * @param wrap    Whether the words may run past 0xFFFF and go on at 0.
   * @throws std::out_of_range when they would run past 0xFFFF unasked; Error
   */
  void write(std::uint32_t address, const std::vector<std::uint16_t>& words,
             Wrap wrap = Wrap::refuse) {
    write(address, words.data(), words.size(), wrap);
  }

  /**
   * @brief Writes @p count words from @p words at @p address.
   * @param address The first word's chip address.
   * @param words   The words; the library only reads them.
   * @param count   The number of words.
   * @param wrap    Whether the words may run past 0xFFFF and go on at 0.
   * @throws std::out_of_range when they would run past 0xFFFF unasked; Error
   */
  void write(std::uint32_t address, const std::uint16_t* words, std::size_t count,
             Wrap wrap = Wrap::refuse) {
    std::vector<SpiAction> actions;
    detail::AppendTransfer(actions, true, address, const_cast<std::uint16_t*>(words), count, wrap);
    Run(actions, "write");
  }

  /**
   * @brief A variable's value (spifns_stream_getvar()).
   *
   * The export reports failure only in the last error, so the calling
   * thread's last error is cleared first: one left by an earlier call is
   * gone afterwards.
   * @param name The variable's name.
   * @return Its text.
   * @throws Error when the stream is gone or reading it asked the adapter and
   *         that failed.
   */
  [[nodiscard]] std::string get(const std::string& name) const {
    spifns_clear_last_error();
    std::string value = spifns_stream_getvar(handle(), name.c_str());
    if (state_) state_->Rethrow();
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
    std::vector<SpiAction> actions{detail::SetVar(name.c_str(), value.c_str())};
    Run(actions, "set");
  }

  /** @brief Selects the adapter at @p port. @param port A port number or an adapter id. @throws
   * Error */
  void select(int port) { set("SPIPORT", std::to_string(port)); }

  /** @brief The clock in kHz (SPICLOCK). @return The clock value. @throws Error */
  [[nodiscard]] double clock() const { return detail::ParseClock(get("SPICLOCK")); }

  /**
   * @brief Sets the clock (SPICLOCK): the nearest delay, at most SPIMAXCLOCK.
   * @param khz The clock wanted, in kHz.
   * @return The clock set, in kHz.
   * @throws Error
   */
  double set_clock(double khz) {
    set("SPICLOCK", detail::FormatClock(khz));
    return clock();
  }

  /** @brief The adapter's clock delay (SPI_DELAY). @return The delay. @throws Error */
  [[nodiscard]] unsigned delay() const {
    return static_cast<unsigned>(std::strtoul(get("SPI_DELAY").c_str(), nullptr, 10));
  }

  /** @brief Sets the clock delay (SPI_DELAY). @param delay The delay. @throws Error */
  void set_delay(unsigned delay) { set("SPI_DELAY", std::to_string(delay)); }

  /** @brief The selected adapter's id, "tovikID". @return The id text. @throws Error */
  [[nodiscard]] std::string device_id() const {
    char buffer[64] = {};
    const int result = spifns_stream_get_device_id(handle(), buffer, sizeof buffer);
    if (state_)
      state_->Check(result, "device_id");
    else
      detail::Check(result, "device_id");
    return buffer;
  }

  /** @brief Whether the XAP processor is stopped. @return True when stopped. @throws Error */
  [[nodiscard]] bool xap_stopped() const {
    const spifns_xap_state state = spifns_stream_halvane_xap_stopped(handle());
    if (state_) state_->Rethrow();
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
    Checked(spifns_stream_hvcmd_init(handle(), first, second), "hvcmd_init");
  }

  /**
   * @brief Sends one HVCMD.
   * @param words The command (at most #SPIFNS_HVCMD_MAX_WORDS words).
   * @param check Whether a failed answer throws.
   * @return The answer.
   * @throws Error
   */
  [[nodiscard]] std::vector<std::uint16_t> hvcmd(std::vector<std::uint16_t> words,
                                                 bool check = true) {
    const auto length = static_cast<unsigned short>(words.size() > 0xFFFF ? 0xFFFF : words.size());
    Checked(spifns_stream_hvcmd_cmd(handle(), words.data(), length, check ? 1 : 0), "hvcmd");
    return words;
  }

  /**
   * @brief Runs an adapter command ("DFU", "SPISLOWER").
   *
   * Its result is only in the last error, so the calling thread's last error
   * is cleared first: one left by an earlier call is gone afterwards.
   * @param command The command's name.
   * @throws Error
   */
  void command(const std::string& command) {
    spifns_clear_last_error();
    spifns_stream_command(handle(), command.c_str());
    if (state_) state_->Rethrow();
    if (spifns_get_last_error32(nullptr, nullptr) != 0) throw Error::FromLast("command");
  }

  /**
   * @brief Sends the stream's debug texts to @p sink (on the calling thread,
   * inside the call); an empty function turns them off.
   *
   * The sink may throw: the first exception is kept, the rest of that call's
   * texts are dropped, and the exception comes out of the member that made
   * the call once the library has returned (ahead of the call's own failure,
   * which the last error still holds). An exception during a call the host
   * makes itself with handle() comes out of the next member that calls the
   * library. The library reports a failure to set
   * the sink only in the last error, so the calling thread's last error is
   * cleared first.
   * @param sink Receives each text.
   * @throws Error when the stream is not open.
   */
  void on_debug(std::function<void(const char*)> sink) {
    auto next = sink ? std::make_shared<const detail::StreamState::Sink>(std::move(sink)) : nullptr;
    spifns_clear_last_error();
    spifns_stream_set_debug_callback(handle(), next ? &detail::StreamState::Forward : nullptr,
                                     next && state_ ? state_.get() : nullptr);
    if (spifns_get_last_error32(nullptr, nullptr) != 0 || !state_)
      throw Error::FromLast("on_debug");
    state_->sink = std::move(next);
  }

  /**
   * @brief A batch of entries that runs as one sequence on this stream. It
   * follows the stream through moves; once the stream is closed it fails.
   * @return The batch.
   */
  [[nodiscard]] Batch batch();

 private:
  friend class Batch;
  struct Unopened {};
  explicit Stream(Unopened) : state_(std::make_shared<detail::StreamState>()) {}

  void Run(std::vector<SpiAction>& actions, const char* what) {
    Checked(spifns_stream_sequence(handle(), actions.data(), detail::Count(actions)), what);
  }

  void Checked(int result, const char* what) {
    if (state_)
      state_->Check(result, what);
    else
      detail::Check(result, what);
  }

  void Close() noexcept {
    if (is_open()) spifns_stream_close(std::exchange(state_->handle, SPIFNS_NO_STREAM));
    if (state_) state_->sink = nullptr;
  }

  std::shared_ptr<detail::StreamState> state_;
};

static_assert(std::is_nothrow_move_constructible_v<Stream> &&
                  std::is_nothrow_move_assignable_v<Stream>,
              "a Stream moves without throwing");

/**
 * @brief Entries collected and then sent as one spifns_stream_sequence(), in
 * few exchanges with the adapter.
 *
 * The entries' texts and written words are kept by the batch; reads fill the
 * host's own buffers, which must stay until run(). Building on a temporary
 * (<tt>stream.batch().write(...)</tt>) without run() is refused at compile
 * time by [[nodiscard]].
 */
class Batch {
 public:
  /** @brief An empty batch for @p stream. @param stream The stream, which the batch follows
   * through moves. */
  explicit Batch(Stream& stream) : state_(stream.state_) {}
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
   * @param wrap    Whether the words may run past 0xFFFF and go on at 0.
   * @return This batch.
   * @throws std::out_of_range when they would run past 0xFFFF unasked
   */
  Batch& read(std::uint32_t address, std::uint16_t* words, std::size_t count,
              Wrap wrap = Wrap::refuse) & {
    detail::AppendTransfer(actions_, false, address, words, count, wrap);
    return *this;
  }
  /** @cond INTERNAL */
  // On a temporary batch, whose entries are lost unless it runs or is kept.
  [[nodiscard]] Batch&& read(std::uint32_t address, std::uint16_t* words, std::size_t count,
                             Wrap wrap = Wrap::refuse) && {
    return std::move(read(address, words, count, wrap));
  }
  /** @endcond */

  /**
   * @brief Adds a write of @p words (copied now) at @p address.
   * @param address The first word's chip address.
   * @param words   The words.
   * @param wrap    Whether the words may run past 0xFFFF and go on at 0.
   * @return This batch.
   * @throws std::out_of_range when they would run past 0xFFFF unasked
   */
  Batch& write(std::uint32_t address, std::vector<std::uint16_t> words,
               Wrap wrap = Wrap::refuse) & {
    // Checked before the words are kept, so that a refused write adds nothing.
    std::vector<SpiAction> added;
    detail::AppendTransfer(added, true, address, words.data(), words.size(), wrap);
    words_.reserve(words_.size() + 1);
    actions_.reserve(actions_.size() + added.size());
    words_.push_back(std::move(words));  // its buffer, which the entries point into, stays
    actions_.insert(actions_.end(), added.begin(), added.end());
    return *this;
  }
  /** @cond INTERNAL */
  [[nodiscard]] Batch&& write(std::uint32_t address, std::vector<std::uint16_t> words,
                              Wrap wrap = Wrap::refuse) && {
    return std::move(write(address, std::move(words), wrap));
  }
  /** @endcond */

  /**
   * @brief Adds a variable set.
   * @param name  The variable's name.
   * @param value Its value as text.
   * @return This batch.
   */
  Batch& set(std::string name, std::string value) & {
    texts_.reserve(texts_.size() + 2);
    actions_.reserve(actions_.size() + 1);
    // Each text on the heap of its own: a short string's characters live
    // inside it, and would move as the list grows.
    texts_.push_back(std::make_unique<const std::string>(std::move(name)));
    texts_.push_back(std::make_unique<const std::string>(std::move(value)));
    actions_.push_back(detail::SetVar(texts_[texts_.size() - 2]->c_str(), texts_.back()->c_str()));
    return *this;
  }
  /** @cond INTERNAL */
  [[nodiscard]] Batch&& set(std::string name, std::string value) && {
    return std::move(set(std::move(name), std::move(value)));
  }
  /** @endcond */

  /** @brief The number of entries (a long read or write may take several). @return The count. */
  [[nodiscard]] std::size_t size() const noexcept { return actions_.size(); }

  /** @brief Removes every entry, so that the batch can be filled anew. */
  void clear() noexcept {
    actions_.clear();
    words_.clear();
    texts_.clear();
  }

  /**
   * @brief Sends every entry as one sequence; the entries stay, so the batch
   * can run again.
   * @throws Error (#SPIFNS_ERR_INVALID_STREAM once the stream is closed), or
   *         what the debug sink threw
   */
  void run() {
    const int handle = state_ ? state_->handle : SPIFNS_NO_STREAM;
    const int result = spifns_stream_sequence(handle, actions_.data(), detail::Count(actions_));
    if (state_)
      state_->Check(result, "batch");
    else
      detail::Check(result, "batch");
  }

 private:
  std::shared_ptr<detail::StreamState> state_;
  std::vector<SpiAction> actions_;
  std::vector<std::vector<std::uint16_t> > words_;
  std::vector<std::unique_ptr<const std::string> > texts_;
};

static_assert(std::is_nothrow_move_constructible_v<Batch> &&
                  std::is_nothrow_move_assignable_v<Batch>,
              "a Batch moves without throwing");

inline Batch Stream::batch() {
  return Batch(*this);
}

/**
 * @brief The ports of the adapters present. The library knows them while a
 * stream is open, so one is opened for the question.
 * @return The ports, in increasing order.
 * @throws Error
 */
[[nodiscard]] inline std::vector<Port> ports() {
  detail::PortCollector collector;
  Stream stream;
  spifns_enumerate_ports(&detail::PortCollector::Collect, &collector);
  if (collector.thrown) std::rethrow_exception(collector.thrown);
  return std::move(collector.found);
}

/** @brief The number of open streams of the process (spifns_count_streams()). @return 0 to
 * #SPIFNS_MAX_STREAMS. */
[[nodiscard]] inline int count_streams() noexcept {
  return spifns_count_streams();
}

/**
 * @brief The interface version of the loaded library and the release of the
 * headers.
 * @return The versions.
 */
[[nodiscard]] inline Version get_version() noexcept {
  return {spifns_get_version(), LODERA_VERSION_STRING};
}

/**
 * @brief The library's table of variables (spifns_getvarlist()), in its order.
 * @return The rows.
 */
[[nodiscard]] inline std::vector<Variable> variables() {
  const SpiVarInfo* list = nullptr;
  int count = 0;
  spifns_getvarlist(&list, &count);
  std::vector<Variable> rows;
  for (int i = 0; list != nullptr && i < count; ++i) {
    rows.push_back({list[i].varname != nullptr ? list[i].varname : "",
                    list[i].vardefault != nullptr ? list[i].vardefault : "", list[i].varflags});
  }
  return rows;
}

}  // namespace lodera

#endif  // C++17 with exceptions

#endif  // LODERA_LODERA_HPP
