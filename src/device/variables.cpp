// Stream variables: the published table, the getter and setter, and the
// adapter commands behind them (mode, clock delay, SPIMUL device).

#include "device/variables.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "api/debug_text.h"
#include "api/error_codes.h"
#include "api/last_error.h"
#include "device/command_packet.h"
#include "device/opcodes.h"
#include "device/tovik.h"
#include "shared/shared_segment.h"

namespace lodera {

const SpiVarInfo kVariableTable[kVariableCount] = {
    {"SPIPORT", "0", 1},        {"TOVIKMODE", "SPI", 1},     {"SPI_DELAY", "0", 0},
    {"SPICLOCK", "0", 0},       {"SPIMUL", "0", 0},          {"SPICMDBITS", "0", 0},
    {"SPICMDREADBITS", "0", 0}, {"SPICMDWRITEBITS", "0", 0}, {"SPIMAXCLOCK", "1070", 0},
};

namespace {

constexpr std::uint16_t kModeSpi = 0x0000;
constexpr std::uint16_t kModeJtag = 0x0001;
constexpr std::uint16_t kSlowDelay = 414;  // from here on the clock is below 19 on the scale
constexpr double kClockLimit = SPIFNS_UNLIMITED_CLOCK_KHZ;  // from here on the fastest delay
constexpr double kMinMaxClock = 1.0;
constexpr int kMaxClockTextSize = 20;

// Truncation toward zero into 32 bits; a value outside the range, infinite
// or not a number, gives INT32_MIN (what the 32-bit conversion instruction
// yields), without the undefined behaviour of a plain cast.
std::int32_t TruncateToInt32(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

template <std::size_t N>
constexpr int TextSize(const char (&)[N]) {
  return static_cast<int>(N);
}

using bytes::Low16;

// Clock values are read and written as the C locale does, whatever locale
// the host has set: a host under a locale with a decimal comma would
// otherwise read "1066,000000" and have "1066.3" taken for 1066.

bool IsCSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whether a number that from_chars found out of range is too large rather
// than too small: its first non-zero digit, scaled by its exponent, stands
// above the units.
bool BeyondTheLargest(const char* p, const char* end, bool hex) {
  const auto is_digit = [hex](char c) {
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
  };
  long long integer_digits = 0;  // from the first non-zero one
  long long fraction_zeros = 0;  // between the point and the first non-zero digit
  bool seen = false;
  bool point = false;
  for (; p != end && (is_digit(*p) || (*p == '.' && !point)); ++p) {
    if (*p == '.') {
      point = true;
    } else if (!seen && *p == '0') {
      if (point) ++fraction_zeros;
    } else {
      seen = true;
      if (!point) ++integer_digits;
    }
  }
  const long long place = integer_digits > 0 ? integer_digits : -fraction_zeros;
  long long exponent = 0;
  if (p != end && (*p == (hex ? 'p' : 'e') || *p == (hex ? 'P' : 'E'))) {
    const char* q = p + 1;
    const bool negative = q != end && *q == '-';
    if (q != end && (*q == '+' || *q == '-')) ++q;
    for (; q != end && *q >= '0' && *q <= '9'; ++q) {
      if (exponent < 100000000) exponent = exponent * 10 + (*q - '0');
    }
    if (negative) exponent = -exponent;
  }
  return (hex ? place * 4 : place) + exponent > 0;
}

}  // namespace

double ParseClockValue(const char* text) {
  const char* p = text;
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // from_chars takes a minus sign of its own, which strtod would not after one.
  if (*p == '+' || *p == '-') return 0.0;
  const char* end = p + std::strlen(p);
  bool hex = false;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && p[2] != '-') {
    hex = true;
    p += 2;
  }
  double value = 0.0;
  const std::from_chars_result read =
      std::from_chars(p, end, value, hex ? std::chars_format::hex : std::chars_format::general);
  if (read.ec == std::errc::result_out_of_range) {
    value = BeyondTheLargest(p, end, hex) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (read.ec != std::errc()) {
    value = 0.0;  // no number ("0x" alone reads as the 0 before it)
  }
  return negative ? -value : value;
}

void FormatClockValue(char* buffer, int size, double value) {
  if (buffer == nullptr || size <= 0) return;
  // "%lf": fixed, six decimals; the largest double has 309 digits.
  char full[400];
  const std::to_chars_result written =
      std::to_chars(full, full + sizeof full, value, std::chars_format::fixed, 6);
  std::size_t length = written.ec == std::errc() ? static_cast<std::size_t>(written.ptr - full) : 0;
  if (length >= static_cast<std::size_t>(size)) length = static_cast<std::size_t>(size) - 1;
  std::memcpy(buffer, full, length);
  buffer[length] = '\0';
}

namespace {

// The delay whose clock is nearest to `clock`, then slowed until it does not
// exceed the stream's SPIMAXCLOCK.
std::uint16_t DelayForClock(TovikStream* stream, double clock) {
  if (std::isnan(clock) || clock >= kClockLimit) return 0;
  // The clock formula solved for the delay, plus one half so that truncation
  // picks the nearest delay.
  std::uint16_t delay = Low16(TruncateToInt32(7936.5 / clock - 2.9444));
  const double limit = ParseClockValue(Tovik_Stream_GetVar(stream, "SPIMAXCLOCK"));
  // The limit is never below 1.0 and delay 7934 is already below that, so
  // the loop ends; the count bounds it even if the text were changed.
  for (int step = 0; step <= 0xFFFF && ClockForDelay(delay) > limit; ++step) ++delay;
  return delay;
}

int SetSpiMul(TovikStream* stream, std::int32_t device) {
  if (device == -1) {
    device = 0;
  } else if (device < 0 || device > 16) {
    return RaiseError(kErrGeneral, 0, "SPIMUL is out of range (valid value: 0 - 16)");
  }
  stream->spimul_device = device;
  DebugPrint(stream->sink, "Tovik mul dev %d", device);
  CommandPacket packet;
  packet.Clear();
  packet.SetWord(7, static_cast<std::uint16_t>(device));
  if (!Tovik_Stream_Command(stream, packet, tovik::kOpSetSpiMul, 5, 0)) {
    ChainError("Unable to set multipled device");
    return kFailure;
  }
  return 0;
}

int SetMaxClock(TovikStream* stream, const char* value) {
  double limit = ParseClockValue(value);
  if (std::isnan(limit) || limit < kMinMaxClock) limit = kMinMaxClock;
  FormatClockValue(stream->max_clock_text, kMaxClockTextSize, limit);
  DebugPrint(stream->sink, "Tovik Max Clock %s", stream->max_clock_text);
  return 0;
}

// The shared word that caches the adapter's delay, for setting and reading
// it alike (whose failures, by design, read the same). Returns 0, or the
// result of the RaiseError that says why there is none.
int FindCachedDelay(TovikStream* stream, std::uint16_t*& word) {
  if (stream->delays_cache == nullptr) {
    return RaiseError(kErrNoDeviceForDelays, 0, "Cannot Set Delays with no device selected");
  }
  word = stream->delays_cache->Words();
  if (word == nullptr) {
    return RaiseError(kErrSharedMemory, 0, "Error allocating shared memory for delays");
  }
  return 0;
}

}  // namespace

int FindVariable(const char* name) {
  if (name == nullptr) return kVarNotFound;
  for (int i = 0; i < kVariableCount; ++i) {
    if (EqualsIgnoringCase(name, kVariableTable[i].varname)) return i;
  }
  return kVarNotFound;
}

std::int32_t ParseInteger(const char* text) {
  // The blanks strtol skips are the locale's (a no-break space is one in
  // Windows' Western code page): only the C locale's are skipped, and what
  // follows them must start the number, as it must in the C locale.
  while (IsCSpace(*text)) ++text;
  if (*text != '+' && *text != '-' && !(*text >= '0' && *text <= '9')) return 0;
  // long is 32 bits on Windows and 64 on most POSIX systems; the clamp makes
  // both give what the 32-bit conversion gives, saturation included.
  const long long value = std::strtol(text, nullptr, 0);
  if (value < INT32_MIN) return INT32_MIN;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(value);
}

std::uint32_t ParseUnsigned(const char* text, const char** end) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const char* p = text;
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!is_digit(*p)) {
    if (end != nullptr) *end = text;
    return 0;
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; is_digit(*p); ++p) {
    if (overflow) continue;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    overflow = magnitude > 0xFFFFFFFFu;
  }
  if (end != nullptr) *end = p;
  if (overflow) return 0xFFFFFFFFu;
  const auto value = static_cast<std::uint32_t>(magnitude);
  return negative ? 0u - value : value;
}

double ClockForDelay(std::uint16_t delay) {
  return spifns_clock_of_delay(delay);
}

int Tovik_Stream_SetVar(TovikStream* stream, const char* name, const char* value) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_SetVar");
  if (name == nullptr || value == nullptr) {
    return RaiseError(kErrGeneral, 0, "Invalid variable or value");
  }
  const std::int32_t number = ParseInteger(value);
  switch (FindVariable(name)) {
    case kVarSpiPort:
      return Tovik_Stream_SelectDevice(stream, value);
    case kVarTovikMode:
      return Tovik_Stream_SetMode(stream, value);
    case kVarSpiDelay:
      return Tovik_Stream_SetDelays(stream, Low16(number));
    case kVarSpiClock:
      return Tovik_Stream_SetDelays(stream, DelayForClock(stream, ParseClockValue(value)));
    case kVarSpiMul:
      return SetSpiMul(stream, number);
    case kVarSpiMaxClock:
      return SetMaxClock(stream, value);
    default:
      // The command bits belong to the sequence engine; unknown names are
      // accepted and ignored.
      return 0;
  }
}

int Tovik_Stream_SetMode(TovikStream* stream, const char* mode) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_SetMode");
  const std::uint16_t word =
      (mode != nullptr && EqualsIgnoringCase(mode, "JTAG")) ? kModeJtag : kModeSpi;

  // Reset both caches before the command, so that after a mode change every
  // process asks the adapter for the delay and sends the command bits again.
  std::uint16_t* delays = stream->delays_cache ? stream->delays_cache->Words() : nullptr;
  if (delays == nullptr)
    return RaiseError(kErrSharedMemory, 0, "Error allocating shared memory for delays");
  delays[0] = kNotCached;
  std::uint16_t* bits = stream->cmdbits_cache ? stream->cmdbits_cache->Words() : nullptr;
  if (bits == nullptr)
    return RaiseError(kErrSharedMemory, 0, "Error allocating shared memory for cmdbits");
  bits[0] = kNotCached;
  bits[1] = kNotCached;

  CommandPacket packet;
  packet.Clear();
  packet.SetWord(7, word);
  if (!Tovik_Stream_Command(stream, packet, tovik::kOpSetMode, 5, 0)) {
    ChainError(nullptr);
    return kFailure;
  }
  return 0;
}

int Tovik_Stream_SetDelays(TovikStream* stream, std::uint16_t delay) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_SetDelays");
  std::uint16_t* cached = nullptr;
  if (const int failure = FindCachedDelay(stream, cached)) return failure;
  // The not-cached marker never counts as the adapter holding that delay, so
  // a delay of 0xFFFF is always sent.
  if (*cached == delay && delay != kNotCached) return 0;

  if (delay >= kSlowDelay) {
    DebugPrint(stream->sink, "WARNING: instructed to set Tovik clock too slow. honouring.");
  }
  CommandPacket packet;
  packet.Clear();
  packet.SetWord(7, delay);
  const bool sent = Tovik_Stream_Command(stream, packet, tovik::kOpSetDelay, 5, 0);
  DebugPrint(stream->sink, "Tovik Set Delays %d", static_cast<int>(delay));
  if (!sent) {
    ChainError("Unable to set delays");
    return kFailure;
  }
  *cached = delay;
  return 0;
}

int Tovik_Stream_GetDelays(TovikStream* stream, std::uint16_t* out) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_GetDelays");
  std::uint16_t* cached = nullptr;
  if (const int failure = FindCachedDelay(stream, cached)) return failure;
  if (*cached != kNotCached) {
    FullDebugPrint(stream->sink, "Tovik Get Delays = %d (cached)", static_cast<int>(*cached));
    if (out != nullptr) *out = *cached;
    return 0;
  }

  CommandPacket packet;
  packet.Clear();
  if (!Tovik_Stream_Command(stream, packet, tovik::kOpGetDelay, 3, 4)) {
    DebugPrint(stream->sink, "Tovik Get Delays command Failed");
    ChainError("Unable to get delays");
    return kFailure;
  }
  const std::uint16_t delay = packet.Word(7);
  *cached = delay;
  FullDebugPrint(stream->sink, "Tovik Get Delays = %d", static_cast<int>(delay));
  if (out != nullptr) *out = delay;
  return 0;
}

const char* Tovik_Stream_GetVar(TovikStream* stream, const char* name) {
  StreamTraceScope scope(stream->sink, "Tovik_Stream_GetVar");
  FullDebugPrint(stream->sink, "var = %s", name != nullptr ? name : "(null)");
  if (name == nullptr) return "";

  const char* result = "";
  if (EqualsIgnoringCase(name, "SPIPORT")) {
    BoundedFormat(stream->port_text, TextSize(stream->port_text), "%d", stream->port);
    result = stream->port_text;
  } else if (EqualsIgnoringCase(name, "TOVIKVERSION")) {
    // 0000 while the adapter has not answered (the failure stays recorded).
    Tovik_Stream_KnowVersion(stream);
    BoundedFormat(stream->version_text, TextSize(stream->version_text), "%04x",
                  static_cast<unsigned>(stream->firmware_version));
    result = stream->version_text;
  } else if (EqualsIgnoringCase(name, "SPI_DELAY")) {
    std::uint16_t delay = 0;
    if (Tovik_Stream_GetDelays(stream, &delay) != 0) delay = 0;
    BoundedFormat(stream->delay_text, TextSize(stream->delay_text), "%d", static_cast<int>(delay));
    result = stream->delay_text;
  } else if (EqualsIgnoringCase(name, "SPICLOCK")) {
    std::uint16_t delay = 0;
    if (Tovik_Stream_GetDelays(stream, &delay) != 0) delay = 0;
    FormatClockValue(stream->clock_text, TextSize(stream->clock_text), ClockForDelay(delay));
    result = stream->clock_text;
  } else if (EqualsIgnoringCase(name, "SPIMAXCLOCK")) {
    result = stream->max_clock_text;
  } else if (EqualsIgnoringCase(name, "MUTEXNAME")) {
    BoundedFormat(stream->mutex_name_text, TextSize(stream->mutex_name_text), "lodera_mutex_%d",
                  stream->port);
    result = stream->mutex_name_text;
  } else if (EqualsIgnoringCase(name, "SPICMDBITS")) {
    result = stream->read_cmd_bits == stream->write_cmd_bits
                 ? Tovik_Stream_GetVar(stream, "SPICMDREADBITS")
                 : "MISMATCH";
  } else if (EqualsIgnoringCase(name, "SPICMDREADBITS")) {
    BoundedFormat(stream->read_bits_text, TextSize(stream->read_bits_text), "0x%x",
                  static_cast<unsigned>(stream->read_cmd_bits));
    result = stream->read_bits_text;
  } else if (EqualsIgnoringCase(name, "SPICMDWRITEBITS")) {
    BoundedFormat(stream->write_bits_text, TextSize(stream->write_bits_text), "0x%x",
                  static_cast<unsigned>(stream->write_cmd_bits));
    result = stream->write_bits_text;
  } else if (EqualsIgnoringCase(name, "SPIMUL")) {
    BoundedFormat(stream->spimul_text, TextSize(stream->spimul_text), "%d", stream->spimul_device);
    result = stream->spimul_text;
  }
  FullDebugPrint(stream->sink, "pszResult = %s", result);
  return result;
}

}  // namespace lodera
