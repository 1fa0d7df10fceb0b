// spitool: reads, writes and controls the memory and processor of a Halvane
// chip through a Tovik adapter, from the command line. Run `spitool --help`.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

#include "lodera/spifns.h"
#include "numbers.h"
#include "session.h"

#ifdef SPITOOL_HAVE_EMULATOR
#include "emulator.h"
#endif

namespace spitool {
namespace {

// Turns one command line into one operation on the chip or adapter and an exit status. main parses
// the global options into GlobalOptions and the subcommand's texts into Arguments, normalises
// both, builds a single Session and hands it to the Cmd function of the parsed subcommand. A
// typical command converts and range-checks its texts first, then calls Session::Select to open
// the stream and send the settings, then transfers, and prints results last, so a typing error
// ends the run before the adapter is touched. The demo chains the same Cmd functions on one
// session, refilling one Arguments between steps. Status 0 is success, kExitUsage a bad command
// line, kExitFailure an operation that did not succeed.
constexpr std::uint32_t kMemoryWords = 0x10000;

// Arguments of the subcommands, as CLI11 fills them.
struct Arguments {
  // Numbers stay as the text that was typed, so that the commands can accept 0x-hex and word their
  // own range errors. Several subcommands share a field (read, write and verify all fill this
  // one), which works because one run parses exactly one subcommand.
  std::string address;
  std::string count;
  std::string out;
  std::string in;
  std::vector<std::string> words;
  std::string from = "0";
  // Separate from `count` because it may be left out: an empty text means from `from` to the end
  // of memory, while read's COUNT is required.
  std::string dump_count;
  std::vector<std::string> vars;
  std::vector<std::string> assignments;
  std::string first;
  std::string second;
  bool no_check = false;
  std::string demo_dir;
};

// The complaint is printed here, so a caller that gets nothing back just returns kExitUsage. A
// value that passes is at most 0xFFFF, which the subtractions from kMemoryWords further down rely
// on.
std::optional<std::uint32_t> AddressArgument(const std::string& text) {
  auto value = ParseNumber(text, kMemoryWords - 1);
  if (!value) Session::Complain("invalid address '" + text + "' (0 to 0xFFFF)", kExitUsage);
  return value;
}

// A word count that keeps the range within the 16-bit address space.
std::optional<std::uint32_t> CountArgument(const std::string& text, std::uint32_t address) {
  // At least 1, since the address has been checked to be at most 0xFFFF. From 0xFFF0 it is 0x10000
  // - 0xFFF0 = 16 words, so a count of 17 is refused instead of running past the last address.
  const std::uint32_t most = kMemoryWords - address;
  auto value = ParseNumber(text, most);
  // Zero passes the upper limit and has to be refused separately; the commands can then compute a
  // last address as start + count - 1.
  if (!value || *value == 0) {
    Session::Complain("invalid count '" + text + "' (1 to " + std::to_string(most) +
                          " words from " + Hex4(address) + ")",
                      kExitUsage);
    return std::nullopt;
  }
  return value;
}

// Stops at the first bad word and returns nothing, so a partly converted list cannot be sent. An
// empty input gives an empty list rather than a failure; a caller that needs at least one word has
// to check for that itself.
std::optional<std::vector<std::uint16_t>> WordArguments(const std::vector<std::string>& texts) {
  std::vector<std::uint16_t> words;
  for (const auto& text : texts) {
    auto word = ParseWord(text);
    if (!word) {
      Session::Complain("invalid word '" + text + "' (0 to 0xFFFF, decimal or 0x-hex)", kExitUsage);
      return std::nullopt;
    }
    words.push_back(*word);
  }
  return words;
}

// Words from --in FILE that must fit from `address` to the end of memory.
std::optional<std::vector<std::uint16_t>> FileWords(const std::string& path,
                                                    std::uint32_t address) {
  std::vector<std::uint16_t> words;
  std::string error;
  if (!ReadWordFile(path, words, error)) {
    Session::Complain(error);
    return std::nullopt;
  }
  // Refused here because an empty file would otherwise make write report success for nothing, and
  // verify report a match without comparing a single word.
  if (words.empty()) {
    Session::Complain(path + ": empty file");
    return std::nullopt;
  }
  // Compared as a word count, not in bytes: from 0xFF00 there is room for 256 words, which is a
  // file of 512 bytes.
  if (words.size() > kMemoryWords - address) {
    Session::Complain(path + ": " + std::to_string(words.size()) + " words do not fit from " +
                          Hex4(address) + " to the end of memory (" +
                          std::to_string(kMemoryWords - address) + " words)",
                      kExitUsage);
    return std::nullopt;
  }
  return words;
}

std::string Words(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " word" : " words");
}

void PrintHexDump(std::uint32_t address, const std::vector<std::uint16_t>& words) {
  constexpr std::size_t kPerLine = 8;
  for (std::size_t i = 0; i < words.size(); i += kPerLine) {
    std::printf("%04X:", static_cast<unsigned>(address + i));
    // The smaller of the two limits ends a short last line at the end of the data.
    for (std::size_t j = i; j < std::min(words.size(), i + kPerLine); ++j) {
      std::printf(" %04X", words[j]);
    }
    std::printf("\n");
  }
}

// Uses Open rather than Select: listing needs the stream but no chosen adapter, so the command
// line's settings are not sent and a wrong --port does not get in the way.
int CmdPorts(Session& session) {
  if (!session.Open()) return kExitFailure;
  const auto ports = session.Ports();
  // An empty list counts as a failure, so a script can test for an adapter by the exit status.
  if (ports.empty()) {
    Session::Complain("no adapter found");
    session.Hint();
    return kExitFailure;
  }
  for (const auto& port : ports) std::printf("%-4d %s\n", port.number, port.name.c_str());
  return 0;
}

int CmdInfo(Session& session) {
  if (!session.Select()) return kExitFailure;
  std::string port, version, delay, clock, maxclock, mul;
  // The chain stops at the first variable that cannot be read. Nothing has been printed by then,
  // so a failure here leaves no half-filled table on standard output.
  if (!session.GetVar("SPIPORT", port) || !session.GetVar("TOVIKVERSION", version) ||
      !session.GetVar("SPI_DELAY", delay) || !session.GetVar("SPICLOCK", clock) ||
      !session.GetVar("SPIMAXCLOCK", maxclock) || !session.GetVar("SPIMUL", mul)) {
    return kExitFailure;
  }
  char id[64] = {};
  if (spifns_stream_get_device_id(session.stream(), id, sizeof id) != 0) {
    return session.Fail("cannot read the device id");
  }
  std::string port_name;
  // SPIPORT reads back as text, so the port numbers are compared as text too. When no listed port
  // matches, the name stays empty and the port line shows the number alone.
  for (const auto& p : session.Ports()) {
    if (std::to_string(p.number) == port) port_name = " (" + p.name + ")";
  }
  // The version arrives as hex digits without a prefix, which is added so that ParseNumber does
  // not read them as decimal. The high byte is the major and the low byte the minor number:
  // \"0105\" becomes 0x0105 and prints as 1.5. A text that does not parse shows as 0.0 instead of
  // ending the command.
  const auto firmware = ParseNumber("0x" + version, 0xFFFF).value_or(0);
  std::printf("port:        %s%s\n", port.c_str(), port_name.c_str());
  std::printf("device id:   %s\n", id);
  std::printf("firmware:    %s (%u.%u)\n", Hex4(firmware).c_str(), firmware >> 8, firmware & 0xFF);
  std::printf("delay:       %s\n", delay.c_str());
  std::printf("clock:       %s kHz (limit %s kHz)\n", clock.c_str(), maxclock.c_str());
  std::printf("device:      %s (SPIMUL)\n", mul.c_str());
  // Asked for last, after the other lines are printed, so that a chip that does not respond still
  // leaves the adapter's own details on the screen.
  const spifns_xap_state state = spifns_stream_halvane_xap_stopped(session.stream());
  if (state == SPIFNS_XAP_FAILED) {
    std::printf("processor:   failed\n");
    // Standard output is buffered when it goes to a file or pipe; flushing it puts the table ahead
    // of the failure text that Fail prints next.
    std::fflush(stdout);
    return session.Fail("cannot read the processor state");
  }
  std::printf("processor:   %s\n", state == SPIFNS_XAP_STOPPED ? "stopped" : "running");
  return 0;
}

int CmdRead(Session& session, const Arguments& args) {
  const auto address = AddressArgument(args.address);
  if (!address) return kExitUsage;
  const auto count = CountArgument(args.count, *address);
  if (!count) return kExitUsage;
  if (!session.Select()) return kExitFailure;
  std::vector<std::uint16_t> words;
  // The whole range is collected before anything is shown or saved, so a read that fails halfway
  // prints no partial dump and leaves an existing --out file as it was.
  if (!session.Read(*address, *count, words, "read")) return kExitFailure;
  if (args.out.empty()) {
    PrintHexDump(*address, words);
    return 0;
  }
  std::string error;
  if (!WriteWordFile(args.out, words, error)) return Session::Complain(error);
  session.Info("read " + Words(words.size()) + " at " + Hex4(*address) + " into " + args.out);
  return 0;
}

int CmdWrite(Session& session, const Arguments& args) {
  const auto address = AddressArgument(args.address);
  if (!address) return kExitUsage;
  // Both sources, the file and the words of the command line, end up here as a list that is not
  // empty and fits from the address to the end of memory; the code after the branch relies on
  // that.
  std::optional<std::vector<std::uint16_t>> words;
  if (!args.in.empty()) {
    words = FileWords(args.in, *address);
    if (!words) return kExitUsage;
  } else {
    // The parser refuses words together with --in but lets a command line with neither through, so
    // that case is caught here.
    if (args.words.empty()) {
      return Session::Complain("write needs words to write, or --in FILE", kExitUsage);
    }
    words = WordArguments(args.words);
    if (!words) return kExitUsage;
    if (words->size() > kMemoryWords - *address) {
      return Session::Complain("too many words for the memory from " + Hex4(*address), kExitUsage);
    }
  }
  if (!session.Select()) return kExitFailure;
  if (!session.Write(*address, *words, "write")) return kExitFailure;
  session.Info("wrote " + Words(words->size()) + " at " + Hex4(*address));
  return 0;
}

int CmdDump(Session& session, const Arguments& args) {
  const auto from = AddressArgument(args.from);
  if (!from) return kExitUsage;
  // Held in 32 bits because the default from address 0 is 65536, one more than 16 bits can hold. A
  // --count replaces it after the same range check that read uses, which may leave it without a
  // value.
  std::optional<std::uint32_t> count = kMemoryWords - *from;
  if (!args.dump_count.empty()) count = CountArgument(args.dump_count, *from);
  if (!count) return kExitUsage;
  if (!session.Select()) return kExitFailure;
  std::vector<std::uint16_t> words;
  // The file is written only after the complete read, so an interrupted or failed dump does not
  // replace an earlier one with a truncated copy; the extra line tells the user so.
  if (!session.Read(*from, *count, words, "dump")) {
    Session::Complain(args.out + " was not written");
    return kExitFailure;
  }
  std::string error;
  if (!WriteWordFile(args.out, words, error)) return Session::Complain(error);
  // The last address is start + count - 1: a full dump from 0 ends at 65536 - 1 = 0xFFFF.
  session.Info("dumped " + Words(*count) + " (" + Hex4(*from) + " to " + Hex4(*from + *count - 1) +
               ") into " + args.out);
  return 0;
}

int CmdVerify(Session& session, const Arguments& args) {
  const auto address = AddressArgument(args.address);
  if (!address) return kExitUsage;
  const auto expected = FileWords(args.in, *address);
  if (!expected) return kExitUsage;
  if (!session.Select()) return kExitFailure;
  std::vector<std::uint16_t> actual;
  // The narrowing loses nothing, as FileWords has limited the file to at most 65536 words.
  const auto count = static_cast<std::uint32_t>(expected->size());
  if (!session.Read(*address, count, actual, "verify")) return kExitFailure;
  constexpr std::size_t kShown = 8;
  std::size_t differences = 0;
  // Goes through the whole range even after the eighth difference, since the total is reported as
  // well. With 11 differing words it prints 8 lines, then \"... and 3 more\", then the total of
  // 11.
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((*expected)[i] == actual[i]) continue;
    if (differences < kShown) {
      std::printf("%04X: file %04X, chip %04X\n", *address + i, (*expected)[i], actual[i]);
    }
    ++differences;
  }
  if (differences != 0) {
    if (differences > kShown) std::printf("... and %zu more\n", differences - kShown);
    std::printf("verify: %zu of %u words differ\n", differences, count);
    // Words that differ give the same status as a failed read; the two are told apart by the
    // printed lines.
    return kExitFailure;
  }
  session.Info("verify: " + Words(count) + " at " + Hex4(*address) + " match " + args.in);
  return 0;
}

std::string NameList(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

int CmdGet(Session& session, const Arguments& args) {
  const auto readable = ReadableVariables();
  // Names are resolved in one pass before the adapter is selected, so an unknown name at the end
  // of the list prints no values for those before it. The canonical spelling is the one used to
  // read the variable and to label it.
  std::vector<std::string> names;
  for (const auto& var : args.vars) {
    auto name = CanonicalName(var, readable);
    if (!name) {
      return Session::Complain("unknown variable '" + var + "'; readable: " + NameList(readable),
                               kExitUsage);
    }
    names.push_back(*name);
  }
  if (!session.Select()) return kExitFailure;
  for (const auto& name : names) {
    std::string value;
    if (!session.GetVar(name, value)) return kExitFailure;
    // A single variable prints its bare value, handy for capture in a script; with two or more,
    // each line carries its name to tell them apart.
    if (names.size() == 1) {
      std::printf("%s\n", value.c_str());
    } else {
      std::printf("%s=%s\n", name.c_str(), value.c_str());
    }
  }
  return 0;
}

int CmdSet(Session& session, const Arguments& args) {
  const auto settable = SettableVariables();
  std::vector<std::pair<std::string, std::string>> sets;
  for (const auto& assignment : args.assignments) {
    // Splits at the first '=', so a value may contain further ones. A missing '=' or an empty name
    // is refused, while an empty value after the '=' is passed on as it is.
    const auto equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) {
      return Session::Complain("expected VAR=VALUE, got '" + assignment + "'", kExitUsage);
    }
    auto name = CanonicalName(assignment.substr(0, equals), settable);
    if (!name) {
      return Session::Complain("unknown variable '" + assignment.substr(0, equals) +
                                   "'; settable: " + NameList(settable),
                               kExitUsage);
    }
    sets.emplace_back(*name, assignment.substr(equals + 1));
  }
  // The assignments go out in the order given, after the settings of the global options, so an
  // assignment here comes later than a global option for the same variable.
  if (!session.Select(sets)) return kExitFailure;
  // Reads back after every assignment has been applied, so the lines show the values that hold at
  // the end. Naming one variable twice prints its final value on both lines, not the one it had in
  // between.
  for (const auto& [name, value] : sets) {
    std::string now;
    if (!session.GetVar(name, now)) return kExitFailure;
    // The mode is sent to the adapter but cannot be read back; the adapter
    // takes "JTAG" in any letter case, and SPI for anything else.
    if (name == "TOVIKMODE") now = CanonicalName(value, {"JTAG"}) ? "JTAG" : "SPI";
    std::printf("%s=%s\n", name.c_str(), now.c_str());
  }
  return 0;
}

int CmdHvcmdInit(Session& session, const Arguments& args) {
  const auto first = ParseWord(args.first);
  const auto second = ParseWord(args.second);
  if (!first || !second) {
    return Session::Complain("hvcmd init takes two words (0 to 0xFFFF)", kExitUsage);
  }
  if (!session.Select()) return kExitFailure;
  if (spifns_stream_hvcmd_init(session.stream(), *first, *second) != 0) {
    return session.Fail("hvcmd init");
  }
  session.Info("HVCMD channel initialised (" + Hex4(*first) + ", " + Hex4(*second) + ")");
  return 0;
}

int CmdHvcmdSend(Session& session, const Arguments& args) {
  auto words = WordArguments(args.words);
  if (!words) return kExitUsage;
  // The length is passed as an unsigned short: 65536 words would wrap to a length of 0.
  if (words->size() > 0xFFFF) return Session::Complain("hvcmd send: too many words", kExitUsage);
  if (!session.Select()) return kExitFailure;
  // One buffer serves both directions: the words of the command go in and the answer is read from
  // the same place, which is why the list is not const and the answer printed below has as many
  // words as the command.
  if (spifns_stream_hvcmd_cmd(session.stream(), words->data(),
                              static_cast<unsigned short>(words->size()),
                              args.no_check ? 0 : 1) != 0) {
    return session.Fail("hvcmd send");
  }
  std::string line;
  for (auto word : *words) {
    // Large enough for a separating space, four hex digits and the terminating null, six
    // characters in all; a 16-bit word cannot need more digits.
    char text[8];
    std::snprintf(text, sizeof text, "%s%04X", line.empty() ? "" : " ", word);
    line += text;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

int CmdXap(Session& session) {
  if (!session.Select()) return kExitFailure;
  switch (spifns_stream_halvane_xap_stopped(session.stream())) {
    case SPIFNS_XAP_RUNNING:
      std::printf("running\n");
      return 0;
    case SPIFNS_XAP_STOPPED:
      std::printf("stopped\n");
      return 0;
    case SPIFNS_XAP_FAILED:
      break;
  }
  // The failed state goes to standard output like the other two, so a script reads one word in
  // each case, and the flush puts it before the failure text.
  std::printf("failed\n");
  std::fflush(stdout);
  return session.Fail("xap");
}

// The adapter commands return no result of their own; a failure shows only
// as a new last error.
bool AdapterCommand(Session& session, const char* command) {
  // Without this, an error left by an earlier call would make a command that worked look like a
  // failure.
  spifns_clear_last_error();
  spifns_stream_command(session.stream(), command);
  return spifns_get_last_error32(nullptr, nullptr) == 0;
}

int CmdDfu(Session& session) {
  if (!session.Select()) return kExitFailure;
  if (!AdapterCommand(session, "DFU")) return session.Fail("dfu");
  session.Info("the adapter is switching to firmware-upgrade mode; it leaves the port list");
  return 0;
}

int CmdSlower(Session& session) {
  if (!session.Select()) return kExitFailure;
  std::string before_delay, before_clock, after_delay, after_clock;
  if (!session.GetVar("SPI_DELAY", before_delay) || !session.GetVar("SPICLOCK", before_clock)) {
    return kExitFailure;
  }
  if (!AdapterCommand(session, "SPISLOWER")) return session.Fail("slower");
  if (!session.GetVar("SPI_DELAY", after_delay) || !session.GetVar("SPICLOCK", after_clock)) {
    return kExitFailure;
  }
  // Reaching the slowest setting is seen by the delay not changing between the two readings,
  // compared as text. It is not treated as an error, so a script may repeat the command without
  // checking first.
  if (before_delay == after_delay) {
    std::printf("delay %s: the clock is already at its slowest setting; nothing changed\n",
                before_delay.c_str());
    return 0;
  }
  std::printf("delay %s -> %s, clock %s -> %s kHz\n", before_delay.c_str(), after_delay.c_str(),
              before_clock.c_str(), after_clock.c_str());
  return 0;
}

// The README's tour: every step is what the named command does, run on one
// emulated adapter so that its memory carries over from step to step.
int CmdDemo(Session& session, Arguments args) {
  // Takes its own copy of the arguments from the caller and overwrites fields as it goes. This
  // check and the one after Open are both needed: --emulate permits an emulated adapter, but Open
  // uses a real one if it is present, and the tour would then write to a real chip's memory.
  if (!session.options().emulate) {
    return Session::Complain("demo runs only on the emulated adapter: spitool --emulate demo",
                             kExitUsage);
  }
  if (!session.Open()) return kExitFailure;
  if (!session.emulating()) {
    return Session::Complain(
        "an adapter is plugged in; demo writes to memory and runs only on the emulated adapter");
  }
  // The tour's files live in a directory of their own, which is also the
  // working directory, so that the steps read as a user would type them.
  std::error_code ec;
  const bool own_dir = args.demo_dir.empty();
  if (own_dir) {
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "spitool-demo-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so the string holds the name of the new
    // directory afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      return Session::Complain("cannot create a directory for the tour's files");
    }
    args.demo_dir = pattern;
  }
  std::filesystem::create_directories(args.demo_dir, ec);
  // Taken before the change of directory, since it is the place the cleanup goes back to.
  const auto previous_dir = std::filesystem::current_path(ec);
  std::filesystem::current_path(args.demo_dir, ec);
  if (ec) return Session::Complain("cannot enter " + args.demo_dir + ": " + ec.message());
  const std::string pattern_file = "pattern.bin";
  const std::string dump_file = "memory.bin";
  // Its destructor runs on each return from here on, so a step that fails still restores the
  // working directory. It leaves the directory before removing it, and it removes only one made
  // here; a directory given with --dir stays with its files.
  struct Cleanup {
    bool remove;
    std::filesystem::path dir;
    std::filesystem::path previous;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::current_path(previous, ignored);
      if (remove) std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{own_dir, args.demo_dir, previous_dir};

  // Flushed before the step runs, so that its command line appears above whatever the step writes
  // to standard error.
  auto step = [](const std::string& command) {
    std::printf("\n$ spitool %s\n", command.c_str());
    std::fflush(stdout);
  };
  // The command is the argument and so has finished by the time this runs; both streams are then
  // flushed to keep the output of consecutive steps in order.
  auto done = [](int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
  };

  step("ports");
  if (int status = done(CmdPorts(session)); status != 0) return status;
  // The emulated adapter starts at delay 0 (4 MHz); a clock within the
  // default limit reads better in the info that follows.
  args.assignments = {"SPICLOCK=1000"};
  step("set SPICLOCK=1000");
  if (int status = done(CmdSet(session, args)); status != 0) return status;
  step("info");
  if (int status = done(CmdInfo(session)); status != 0) return status;

  // A pattern that shows misplaced words: each word carries its own address.
  constexpr std::uint32_t kPatternWords = 4096;
  constexpr std::uint32_t kPatternAddress = 0x4000;
  std::vector<std::uint16_t> pattern(kPatternWords);
  for (std::uint32_t i = 0; i < kPatternWords; ++i) {
    // XOR with a constant keeps the words distinct, so a word stored at the wrong address shows up
    // in verify. The first is 0x4000 ^ 0xA5A5 = 0xE5A5 and the next 0x4001 ^ 0xA5A5 = 0xE5A4.
    pattern[i] = static_cast<std::uint16_t>((kPatternAddress + i) ^ 0xA5A5);
  }
  std::string error;
  if (!WriteWordFile(pattern_file, pattern, error)) return Session::Complain(error);
  // The steps below go through the same text parsing as a typed command, so the address is handed
  // over as text; write, verify and read all reuse it.
  args.address = Hex4(kPatternAddress);
  args.in = pattern_file;
  step("write " + args.address + " --in pattern.bin   # 4096 words, each its address XOR 0xA5A5");
  if (int status = done(CmdWrite(session, args)); status != 0) return status;
  step("verify " + args.address + " --in pattern.bin");
  if (int status = done(CmdVerify(session, args)); status != 0) return status;
  step("read " + args.address + " 16");
  args.count = "16";
  if (int status = done(CmdRead(session, args)); status != 0) return status;

  // Set only after the read step, because CmdRead prints its hex dump just when `out` is empty.
  args.out = dump_file;
  args.from = "0";
  args.dump_count.clear();
  step("dump --out memory.bin");
  if (int status = done(CmdDump(session, args)); status != 0) return status;
  // The counter belongs to the latest transfer, so it is fetched before another one can replace
  // it. At 505 words each, 65536 words need at least 130 exchanges: 129 carry 65145 and one more
  // takes the remaining 391.
  const std::uint64_t exchanges = session.last_transfer_exchanges();
  std::printf("the dump took %llu exchanges with the adapter (up to 505 words each)\n",
              static_cast<unsigned long long>(exchanges));

  step("xap");
  if (int status = done(CmdXap(session)); status != 0) return status;
  return 0;
}

// CLI11 shows a flag's empty default value as "{}" after its name; the
// help reads better without it.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    // Searches again from the start after each removal until no pair is left; the name gets two
    // characters shorter each time, so the loop ends.
    for (auto at = name.find("{}"); at != std::string::npos; at = name.find("{}")) {
      name.erase(at, 2);
    }
    return name;
  }
};

}  // namespace
}  // namespace spitool

// The order matters: options are parsed, then normalised, and only then copied into the Session,
// which does not see later changes to them.
int main(int argc, char** argv) {
  using namespace spitool;
  GlobalOptions options;
  Arguments args;

  CLI::App app{
      "spitool: read, write and control a Halvane chip through a Tovik USB-to-SPI adapter.\n"
      "Numbers are decimal or 0x-hexadecimal; word files hold 16-bit little-endian words.",
      "spitool"};
  app.set_version_flag("--version", std::string("spitool ") + SPITOOL_VERSION);
  app.formatter(std::make_shared<HelpFormatter>());
  app.require_subcommand(1, 1);
  // Lets global options follow the subcommand, as in `spitool read 0 16 --port 1000`. Subcommands
  // take this setting and the formatter from the app when they are created, so both are set before
  // the first add_subcommand.
  app.fallthrough();

  app.add_option("--port", options.port, "Adapter: a port number, or an adapter id (32 and up)")
      ->type_name("ID")
      ->capture_default_str();
  // Kept in a variable so that --delay can exclude it: both set the speed of the same clock, and
  // giving both would leave the result to their order. The empty description keeps the check's own
  // wording out of the help.
  auto* clock = app.add_option("--clock", options.clock, "SPI clock in kHz (SPICLOCK)")
                    ->type_name("KHZ")
                    ->check(CLI::PositiveNumber.description(""));
  app.add_option("--delay", options.delay, "Raw clock delay of the adapter (SPI_DELAY)")
      ->type_name("N")
      ->excludes(clock);
  app.add_option("--mode", options.mode, "SPI or JTAG (TOVIKMODE)")
      ->type_name("spi|jtag")
      ->check(CLI::IsMember({"spi", "jtag"}, CLI::ignore_case).description(""));
  app.add_option("--device", options.device, "Device number behind the adapter, 0 to 16 (SPIMUL)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(0, 16).description(""));
  app.add_flag("--trace", options.trace, "Print the stream's debug texts on standard error");
  app.add_flag("--quiet,-q", options.quiet, "No progress and no informational lines");
  // As a flag it takes a text only when attached with '=', so in `spitool --emulate demo` the word
  // demo is still read as the subcommand.
  auto* emulate = app.add_flag(
      "--emulate{}", options.emulate_spec,
      "When no adapter is present, use an emulated one inside spitool; "
      "=id=N,fw=V chooses its adapter id (default 1000) and firmware (default 0x0200)");
  emulate->type_name("[=id=N,fw=V]");

  auto* ports = app.add_subcommand("ports", "List the adapters, by port number");
  auto* info = app.add_subcommand(
      "info", "Show firmware version, device id, delay and clock, and processor state");

  auto* read = app.add_subcommand("read", "Read COUNT words at ADDRESS (hex dump, or --out FILE)");
  read->add_option("ADDRESS", args.address, "First word address")->type_name("")->required();
  read->add_option("COUNT", args.count, "Number of words")->type_name("")->required();
  read->add_option("--out,-o", args.out, "Write the words to FILE (little-endian) instead")
      ->type_name("FILE");

  auto* write = app.add_subcommand("write", "Write words (or --in FILE) at ADDRESS");
  write->add_option("ADDRESS", args.address, "First word address")->type_name("")->required();
  // Not marked as required, because --in can take its place; CmdWrite reports the case where
  // neither is given.
  auto* words = write->add_option("WORD", args.words, "Words to write")->type_name("");
  write->add_option("--in,-i", args.in, "Write the words of FILE (little-endian)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""))
      ->excludes(words);

  auto* dump = app.add_subcommand("dump", "Save memory to a file (all 65536 words by default)");
  dump->add_option("--out,-o", args.out, "File to write (little-endian words)")
      ->type_name("FILE")
      ->required();
  dump->add_option("--from", args.from, "First word address")
      ->type_name("ADDRESS")
      ->capture_default_str();
  dump->add_option("--count", args.dump_count, "Number of words (default: to the end of memory)")
      ->type_name("N");

  auto* verify = app.add_subcommand("verify", "Compare memory at ADDRESS with FILE");
  verify->add_option("ADDRESS", args.address, "First word address")->type_name("")->required();
  verify->add_option("--in,-i", args.in, "File of little-endian words")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""))
      ->required();

  auto* get = app.add_subcommand("get", "Print stream variables (SPICLOCK, TOVIKVERSION, ...)");
  get->add_option("VAR", args.vars, "Variable names")->type_name("")->required();

  auto* set = app.add_subcommand("set", "Set stream variables through a sequence");
  set->add_option("VAR=VALUE", args.assignments, "Assignments, applied in order")
      ->type_name("")
      ->required();

  auto* hvcmd = app.add_subcommand("hvcmd", "The chip's HVCMD channel");
  hvcmd->require_subcommand(1, 1);
  auto* hv_init = hvcmd->add_subcommand("init", "Start the HVCMD channel with two values");
  hv_init->add_option("A", args.first, "First value")->type_name("")->required();
  hv_init->add_option("B", args.second, "Second value")->type_name("")->required();
  auto* hv_send = hvcmd->add_subcommand("send", "Send one HVCMD and print its answer words");
  hv_send->add_option("WORD", args.words, "Words of the command")->type_name("")->required();
  hv_send->add_flag("--no-check", args.no_check, "Accept an answer that reports failure");

  auto* xap = app.add_subcommand("xap", "Print the XAP processor state: running or stopped");
  auto* dfu = app.add_subcommand("dfu", "Switch the adapter into firmware-upgrade mode");
  auto* slower = app.add_subcommand("slower", "Slow the SPI clock down by about a quarter");
  auto* demo =
      app.add_subcommand("demo", "A short tour on the emulated adapter (spitool --emulate demo)");
  demo->add_option("--dir", args.demo_dir, "Keep the tour's files in DIR")->type_name("DIR");

  // Requests for help and the version arrive as exceptions derived from ParseError, so they are
  // caught before it; in the other order, --help would end with the usage status. For a real
  // error, exit prints the message and its own code is dropped in favour of kExitUsage.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  // The library reads SPIPORT as a decimal number and takes anything else
  // for port 0, and a delay beyond 16 bits wraps: a typing error must not
  // quietly reach another adapter or clock. Both are passed on in decimal.
  if (auto port = ParseNumber(options.port, 0xFFFFFFFFu)) {
    options.port = std::to_string(*port);
  } else {
    return Session::Complain(
        "--port " + options.port + ": expected a port number or an adapter id (decimal or 0x-hex)",
        kExitUsage);
  }
  if (options.delay) {
    auto delay = ParseNumber(*options.delay, 0xFFFF);
    if (!delay) return Session::Complain("--delay " + *options.delay + ": 0 to 65535", kExitUsage);
    options.delay = std::to_string(*delay);
  }
  // Judged by whether the flag was given, not by its text, since a bare --emulate asks for the
  // emulated adapter too.
  options.emulate = emulate->count() > 0;
  if (options.emulate) {
    std::string error;
    // Fills in the parts of the text that were left out, in place, so it has to run before the
    // Session takes its options.
    if (!CompleteEmulatedAdapter(options.emulate_spec, error)) {
      return Session::Complain("--emulate=" + options.emulate_spec + ": " + error, kExitUsage);
    }
  }

  InstallInterruptHandler();
  // Lives until main returns, and its destructor closes the stream and removes an emulated
  // adapter's directory. The commands therefore report through return values; a call to exit()
  // inside one would skip that cleanup.
  Session session(options);
  // The parser guarantees one subcommand, so one branch below replaces this value. A new
  // subcommand needs a branch of its own, or it ends with the usage status without doing anything.
  // For hvcmd the nested init and send are tested, not hvcmd itself.
  int status = kExitUsage;
  if (ports->parsed())
    status = CmdPorts(session);
  else if (info->parsed())
    status = CmdInfo(session);
  else if (read->parsed())
    status = CmdRead(session, args);
  else if (write->parsed())
    status = CmdWrite(session, args);
  else if (dump->parsed())
    status = CmdDump(session, args);
  else if (verify->parsed())
    status = CmdVerify(session, args);
  else if (get->parsed())
    status = CmdGet(session, args);
  else if (set->parsed())
    status = CmdSet(session, args);
  else if (hv_init->parsed())
    status = CmdHvcmdInit(session, args);
  else if (hv_send->parsed())
    status = CmdHvcmdSend(session, args);
  else if (xap->parsed())
    status = CmdXap(session);
  else if (dfu->parsed())
    status = CmdDfu(session);
  else if (slower->parsed())
    status = CmdSlower(session);
  else if (demo->parsed())
    status = CmdDemo(session, args);
  // Buffered output may fail as late as this flush, for example on a full disk, and ferror also
  // catches a write that failed earlier. Without the check, a truncated dump would end with status
  // 0; a failure status already set is kept.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (status == 0) status = kExitFailure;
  }
  return status;
}
