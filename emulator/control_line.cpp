/*
 * Turns control text into checked values and adapter state back into text, keeping nothing between
 * calls. A control line is first split and checked for its command and word count; its numeric
 * arguments then go through ControlNumber, which wraps ParseNumber and words the refusal. Adapter
 * specifications take their own path and call ParseNumber directly. The parsers return false with
 * a message on failure and write their result only on success, so a caller's earlier value
 * survives a refusal.
 */
#include "control_line.h"

#include <cstdio>
#include <utility>

#include "emulator.h"

namespace tovik::emu {
namespace {

std::string HexWord(std::uint64_t value, int digits) {
  // The widest result, 0x with 16 digits and the terminator, takes 19 bytes. `digits` is a minimum
  // width: a larger value prints in full instead of being cut.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buffer;
}

// A newline is not a blank here, so one left on the line becomes part of a word.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  int base = 10;
  // The size test leaves a bare "0x" in base 10, where its 'x' is then refused. Leading zeros
  // don't change the base: "010" is ten.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Twenty digits are enough for the largest 64-bit value in decimal. The count excludes the 0x
  // prefix but includes leading zeros.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      return false;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  out = value;
  return true;
}

std::string HexBytes(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 3);
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) text += ' ';
    // High half first: 0x3A gives '3', then 'A'. The bytes are unsigned, so both indexes stay
    // within 0 to 15.
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

std::string HexWords(const std::vector<std::uint16_t>& words) {
  std::string text;
  text.reserve(5 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Room for a space, four digits and the terminator; a 16-bit word never needs more.
    char word[8];
    std::snprintf(word, sizeof word, "%s%04X", i == 0 ? "" : " ", words[i]);
    text += word;
  }
  return text;
}

std::string ControlError(const std::string& why) {
  return "error: " + why;
}

// The words are views into `line`, not copies, so the text behind it must outlive `out`.
bool ParseControlLine(std::string_view line, ControlLine& out, std::string& answer) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // Trailing blanks end the scan with i equal to start; the test keeps that from adding an empty
    // word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.empty()) {
    answer = ControlError("empty command");
    return false;
  }
  struct Usage {
    std::string_view command;
    // Both bounds count the command word itself: peek's 5 is the command plus four arguments.
    std::size_t min_words, max_words;
    const char* text;
  };
  static const Usage kUsages[] = {
      {"quit", 1, 1, "quit"},
      {"unplug", 2, 2, "unplug NAME"},
      {"replug", 2, 2, "replug NAME"},
      {"xap", 4, 4, "xap NAME DEVICE running|stopped"},
      {"fail-read", 3, 3, "fail-read NAME ADDRESS|off"},
      {"stall", 3, 3, "stall NAME MILLISECONDS"},
      {"bad-echo", 3, 3, "bad-echo NAME on|off"},
      {"io-error", 3, 3, "io-error NAME ERRNO"},
      {"peek", 5, 5, "peek NAME DEVICE ADDRESS COUNT"},
      {"poke", 5, 5 + 65536, "poke NAME DEVICE ADDRESS WORD..."},
      {"stats", 2, 2, "stats NAME"},
      {"faults", 2, 3, "faults NAME [SEED:RATE|off|pause|resume]"},
      {"state", 2, 2, "state NAME"},
  };
  const Usage* usage = nullptr;
  for (const Usage& u : kUsages) {
    if (u.command == words[0]) usage = &u;
  }
  if (usage == nullptr) {
    answer = ControlError("unknown command " + std::string(words[0]));
    return false;
  }
  if (words.size() < usage->min_words || words.size() > usage->max_words) {
    answer = ControlError(std::string("usage: ") + usage->text);
    return false;
  }
  out.words = std::move(words);
  return true;
}

bool ControlNumber(std::string_view text, std::uint64_t max, const char* what, std::uint64_t& out,
                   std::string& answer) {
  if (ParseNumber(text, max, out)) return true;
  answer = ControlError(std::string("bad ") + what + " " + std::string(text));
  return false;
}

std::string FormatState(const AdapterState& s) {
  // The number after each value is its minimum count of hex digits, so an id of 0x1000 prints as
  // 0x00001000.
  return "id=" + HexWord(s.id, 8) + " fw=" + HexWord(s.firmware, 4) +
         " delay=" + std::to_string(s.delay) + " mode=" + (s.jtag ? "jtag" : "spi") +
         " spimul=" + std::to_string(s.spimul) + " read_bits=" + HexWord(s.read_bits, 4) +
         " write_bits=" + HexWord(s.write_bits, 4) + " hvcmd=" +
         (s.hvcmd_ready ? HexWord(s.hvcmd_values[0], 4) + "," + HexWord(s.hvcmd_values[1], 4)
                        : std::string("off")) +
         " dfu=" + (s.in_dfu ? "yes" : "no") + " plugged=" + (s.plugged ? "yes" : "no");
}

std::string FormatStats(const AdapterStats& s) {
  return "exchanges=" + std::to_string(s.exchanges) +
         " connections=" + std::to_string(s.connections) + " refused=" + std::to_string(s.refused) +
         " max_clients=" + std::to_string(s.max_clients) +
         " failed=" + std::to_string(s.failed_replies);
}

bool ParseAdapterSpec(std::string_view text, AdapterSpec& spec, std::string& error) {
  // Filled separately and moved into `spec` only at the end, so a bad later item leaves the
  // caller's specification untouched. A repeated key overwrites the earlier value.
  AdapterSpec result;
  bool have_id = false;
  for (bool more = true; more;) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The last item has no comma after it. Empty text or a trailing comma still yields one empty
    // item, which is refused for lacking '='.
    more = comma != std::string_view::npos;
    if (more) text = text.substr(comma + 1);
    // Only the first '=' separates, so "image=a=b" gives the value "a=b". A value can't contain a
    // comma.
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      error = "expected KEY=VALUE: " + std::string(item);
      return false;
    }
    std::string_view key = item.substr(0, eq);
    std::string_view value = item.substr(eq + 1);
    std::uint64_t number = 0;
    if (key == "id" || key == "fw") {
      // These limits match the widths cast to below, so neither cast loses bits.
      if (!ParseNumber(value, key == "id" ? 0xFFFFFFFFu : 0xFFFFu, number)) {
        error = "bad " + std::string(key) + " " + std::string(value);
        return false;
      }
      if (key == "id") {
        result.id = static_cast<std::uint32_t>(number);
        have_id = true;
      } else {
        result.firmware = static_cast<std::uint16_t>(number);
      }
    } else if (key == "name") {
      // Keeps the name usable as a single path component that is neither the current nor the
      // parent directory.
      if (value.empty() || value.find('/') != std::string_view::npos || value == "." ||
          value == "..") {
        error = "bad name " + std::string(value);
        return false;
      }
      result.name = std::string(value);
    } else if (key == "image") {
      result.image = std::string(value);
    } else {
      error = "unknown key " + std::string(key);
      return false;
    }
  }
  // A separate flag is needed because id=0 is accepted and so can't stand for a missing id.
  if (!have_id) {
    error = "missing id=";
    return false;
  }
  spec = std::move(result);
  return true;
}

}  // namespace tovik::emu
