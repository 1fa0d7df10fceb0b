#include "variables.h"

#include <cctype>
#include <cstdio>

#include "lodera/spifns.h"
#include "numbers.h"

namespace spitool {
namespace {

std::string Upper(std::string text) {
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::string> Integer(const std::string& value, std::uint32_t max,
                                   const std::string& expected, std::string& error) {
  // Printing the parsed number back in decimal drops any prefix or leading zeros.
  if (auto number = ParseNumber(value, max)) return std::to_string(*number);
  error = expected;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> SettableVariables() {
  const SpiVarInfo* list = nullptr;
  int count = 0;
  spifns_getvarlist(&list, &count);
  std::vector<std::string> names;
  for (int i = 0; list != nullptr && i < count; ++i) names.emplace_back(list[i].varname);
  return names;
}

std::vector<std::string> ReadableVariables() {
  auto names = SettableVariables();
  names.emplace_back("TOVIKVERSION");
  names.emplace_back("MUTEXNAME");
  return names;
}

std::optional<std::string> CanonicalName(const std::string& name,
                                         const std::vector<std::string>& names) {
  // Only the typed name is raised to upper case, so a candidate containing lower-case letters
  // would never match.
  const std::string upper = Upper(name);
  for (const auto& candidate : names) {
    if (candidate == upper) return candidate;
  }
  return std::nullopt;
}

double SlowestClockKhz() {
  return spifns_clock_of_delay(0xFFFF);
}

std::optional<std::string> CheckValue(const std::string& name, const std::string& value,
                                      std::string& error) {
  if (name == "SPIPORT") {
    return Integer(value, 0xFFFFFFFFu,
                   "expected a port number or an adapter id (decimal or 0x-hex)", error);
  }
  if (name == "TOVIKMODE") {
    const std::string mode = Upper(value);
    if (mode == "SPI" || mode == "JTAG") return mode;
    error = "expected spi or jtag";
    return std::nullopt;
  }
  if (name == "SPI_DELAY") return Integer(value, 0xFFFF, "expected a delay from 0 to 65535", error);
  if (name == "SPIMUL") {
    return Integer(value, 16, "expected a device number from 0 to 16", error);
  }
  if (name == "SPICMDBITS" || name == "SPICMDREADBITS" || name == "SPICMDWRITEBITS") {
    return Integer(value, 0xFFFF, "expected command bits from 0 to 0xFFFF", error);
  }
  if (name == "SPICLOCK") {
    const auto clock = ParseReal(value);
    // The bound itself passes, and the text is returned as typed, not reformatted as integers are.
    if (clock && *clock >= SlowestClockKhz()) return value;
    char text[160];
    // Four decimals round the limit up from about 0.121097 to 0.1211, so the number shown is
    // itself accepted.
    std::snprintf(text, sizeof text,
                  "expected a clock in kHz, a number of at least %.4f (the slowest the adapter "
                  "runs), such as 1000 or 262.5",
                  SlowestClockKhz());
    error = text;
    return std::nullopt;
  }
  if (name == "SPIMAXCLOCK") {
    const auto limit = ParseReal(value);
    if (limit && *limit >= 1.0) return value;
    error = "expected a clock limit in kHz, a number of at least 1";
    return std::nullopt;
  }
  // Read-only names such as TOVIKVERSION end here too.
  error = "not a settable variable";
  return std::nullopt;
}

}  // namespace spitool
