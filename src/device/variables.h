// Stream variables: the published table of 9 variables, their getter and
// setter, and the adapter commands behind them (mode, delay, SPIMUL), with
// the arithmetic between clock values and adapter delays.
#pragma once

#include <cstdint>

#include <lodera/spifns.h>

namespace lodera {

struct TovikStream;

inline constexpr int kVariableCount = 9;
enum VariableIndex : int {
  kVarSpiPort = 0,
  kVarTovikMode = 1,
  kVarSpiDelay = 2,
  kVarSpiClock = 3,
  kVarSpiMul = 4,
  kVarSpiCmdBits = 5,
  kVarSpiCmdReadBits = 6,
  kVarSpiCmdWriteBits = 7,
  kVarSpiMaxClock = 8,
  kVarNotFound = 9,
};

extern const SpiVarInfo kVariableTable[kVariableCount];

// Index of the first row whose name matches without regard to case; 9 if none.
int FindVariable(const char* name);

// Never null.
const char* Tovik_Stream_GetVar(TovikStream* stream, const char* name);
int Tovik_Stream_SetVar(TovikStream* stream, const char* name, const char* value);
int Tovik_Stream_SetMode(TovikStream* stream, const char* mode);
int Tovik_Stream_SetDelays(TovikStream* stream, std::uint16_t delay);
int Tovik_Stream_GetDelays(TovikStream* stream, std::uint16_t* out);

double ClockForDelay(std::uint16_t delay);

// Clock values (SPICLOCK, SPIMAXCLOCK) as the C library reads and writes
// them in the C locale, whatever locale the host has set: strtod (leading
// white space, a sign, decimal or 0x hexadecimal, inf and nan; what does not
// fit reads as infinity or 0), and "%lf" cut to size - 1 characters.
double ParseClockValue(const char* text);
void FormatClockValue(char* buffer, int size, double value);

// strtol in base 0, clamped to the 32-bit range (as the 32-bit library's
// long), as used for command bits and other integer values.
std::int32_t ParseInteger(const char* text);

// strtoul in base 10 as the 32-bit library's unsigned long gives it: leading
// white space and a sign accepted, a magnitude beyond 32 bits saturating to
// 0xFFFFFFFF, a minus sign negating modulo 2^32. `end` (when not null)
// receives the first character after the digits, or `text` itself when there
// are none. Used for port numbers and adapter ids, so that a 64-bit build
// never folds an oversized id onto a real one.
std::uint32_t ParseUnsigned(const char* text, const char** end);

}  // namespace lodera
