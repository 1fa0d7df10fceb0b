// The stream variables as spitool sets them, from the global options and
// from `set`. Values are checked here, strictly, and passed to the library in
// one plain form: the library's own conversions are lenient (a text that is no
// number reads as 0, a leading zero as octal, a delay wraps at 16 bits), so a
// typing error would otherwise quietly reach another adapter or clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lodera/spifns.h"

namespace spitool {

// The variables of the library's table (settable) and those that can only be
// read (TOVIKVERSION, MUTEXNAME).
std::vector<std::string> SettableVariables();
std::vector<std::string> ReadableVariables();
// The name as the table spells it, found without regard to letter case.
std::optional<std::string> CanonicalName(const std::string& name,
                                         const std::vector<std::string>& names);

// The value of `name` (canonical) in the form passed to the library, or
// nothing with `error` saying what is accepted.
std::optional<std::string> CheckValue(const std::string& name, const std::string& value,
                                      std::string& error);

// A clock of this many kHz or more makes the library choose delay 0, the
// adapter's fastest clock (4000 kHz), without applying SPIMAXCLOCK.
constexpr double kUnlimitedClockKhz = SPIFNS_UNLIMITED_CLOCK_KHZ;
// The slowest clock the adapter can run: delay 65535. A slower one would
// wrap to a fast delay.
double SlowestClockKhz();

}  // namespace spitool
