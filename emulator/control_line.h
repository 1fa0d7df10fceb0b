// The texts of the emulated adapter's control interface, shared by every form
// of the emulator (the socket server here and the emulated driver's under
// Wine): adapter specifications, control lines and their answers. Each form
// performs the commands its own way; the words they accept and the answers
// they give are these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::emu {

// A decimal or 0x-hexadecimal number of at most `max`; nothing else (no sign,
// no blanks, no octal).
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t& out);

// Bytes as the exchange log writes them: "03 00 04 00 00 08 00".
std::string HexBytes(const std::uint8_t* data, std::size_t size);

// Words as peek answers them: "1111 2222 3333".
std::string HexWords(const std::vector<std::uint16_t>& words);

// A control line split into its words (blanks, tabs and carriage returns
// separate them) and checked against its command's usage: a known command with
// the right number of words. words[0] is the command, words[1] the adapter's
// name for every command but quit.
struct ControlLine {
  std::vector<std::string_view> words;
  std::string_view command() const { return words[0]; }
};

// False with the answer to give ("error: ...") when the line is empty, the
// command unknown or its words too few or too many.
bool ParseControlLine(std::string_view line, ControlLine& out, std::string& answer);

// "error: WHY", the answer of a control line that failed.
std::string ControlError(const std::string& why);

// The number in `text` for a control line's argument called `what`; false with
// the answer "error: bad WHAT TEXT" otherwise.
bool ControlNumber(std::string_view text, std::uint64_t max, const char* what, std::uint64_t& out,
                   std::string& answer);

// The settings that "state NAME" reports.
struct AdapterState {
  std::uint32_t id = 0;
  std::uint32_t firmware = 0;
  std::uint32_t delay = 0;
  bool jtag = false;
  std::uint32_t spimul = 0;
  std::uint32_t read_bits = 0;
  std::uint32_t write_bits = 0;
  bool hvcmd_ready = false;
  std::uint32_t hvcmd_values[2] = {0, 0};
  bool in_dfu = false;
  bool plugged = false;
};

// "id=0x... fw=0x... delay=N mode=spi|jtag spimul=N read_bits=0x...
// write_bits=0x... hvcmd=off|0xAAAA,0xBBBB dfu=yes|no plugged=yes|no"
std::string FormatState(const AdapterState& state);

}  // namespace tovik::emu
