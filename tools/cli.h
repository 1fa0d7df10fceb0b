// spitool's command line: the global options, the table of commands that
// each command family fills in (one source file per family, in commands/),
// and the one way a command line or a line of a `run` script is parsed,
// checked and carried out.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "session.h"

namespace spitool {

// What one command line, or one line of a script, asks for.
struct Options {
  // The variable options, only as given.
  std::optional<std::string> port;    // SPIPORT: a port number or an adapter id
  std::optional<std::string> clock;   // SPICLOCK
  std::optional<std::string> delay;   // SPI_DELAY
  std::optional<std::string> mode;    // TOVIKMODE
  std::optional<std::string> device;  // SPIMUL
  std::optional<std::string> retries;
  bool trace = false;
  bool quiet = false;
  bool json = false;
  bool emulate = false;
  std::string emulate_spec;
};

// What a command runs with: the session, and the options in force for it.
struct Context {
  Session& session;
  bool quiet = false;
  bool json = false;
  bool trace = false;
  unsigned retries = 0;
  bool in_script = false;        // a line of `run` or of the demo
  bool script_on_stdin = false;  // standard input holds the script
  bool json_printed = false;     // --json: the command printed its document
};

// What the check of a script's lines knows: whether standard input holds
// the script, and the files that earlier lines write (an input may be one).
struct CheckScope {
  bool script_on_stdin = false;
  bool json = false;  // --json is in force for the line
  std::set<std::string> written;
};

using CommandFn = std::function<int(Context&)>;
// Checks a command's arguments and, in a script, the files it reads,
// without sending anything: 0, or kExitUsage after printing what is wrong.
// A script's lines are checked before its first line runs.
using CheckFn = std::function<int(CheckScope&)>;

// The commands of one CLI11 application. A family adds its subcommands with
// their options bound to arguments of its own, and the function that runs
// each.
class CommandTable {
 public:
  explicit CommandTable(CLI::App& app) : app_(app) {}
  CLI::App* Add(const std::string& name, const std::string& help, CommandFn run,
                CLI::App* parent = nullptr, CheckFn check = nullptr);
  CLI::App& app() { return app_; }
  // The command that the parse chose; null when none.
  const CommandFn* Chosen() const;
  // Its check; 0 when it has none.
  int CheckChosen(CheckScope& scope) const;
  const std::string& chosen_name() const { return chosen_name_; }

 private:
  struct Entry {
    CLI::App* command;
    std::string name;
    CommandFn run;
    CheckFn check;
  };
  CLI::App& app_;
  std::vector<Entry> entries_;
  mutable std::string chosen_name_;
};

// The command families, each in its own file under commands/.
void AddAdapterCommands(CommandTable& table);   // ports, info, xap, dfu, slower
void AddMemoryCommands(CommandTable& table);    // read, write, dump, verify
void AddVariableCommands(CommandTable& table);  // get, set
void AddHvcmdCommands(CommandTable& table);     // hvcmd init, hvcmd send
void AddRunCommand(CommandTable& table);        // run
void AddDemoCommand(CommandTable& table);       // demo

// One command line, parsed and checked.
class CommandLine {
 public:
  // A script line: no --emulate, --help or --version, no run or demo, and
  // no defaults for the port and the device (the session has them).
  explicit CommandLine(bool script_line);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Parses `words` (without the program name) and checks the global
  // options. Returns nothing when the command is ready to run; otherwise the
  // exit status (0 after --help or --version, 2 for an error), with `error`
  // set to the message for an error. Help and version texts are printed.
  std::optional<int> Parse(const std::vector<std::string>& words, std::string& error);

  const Options& options() const { return options_; }
  const std::string& name() const { return table_.chosen_name(); }
  // The command's own check of its arguments (see CheckFn).
  int Check(CheckScope& scope) const { return table_.CheckChosen(scope); }
  // Carries the command out in `base`'s session with this line's options.
  int Run(const Context& base) const;

 private:
  bool script_line_;
  Options options_;
  std::unique_ptr<CLI::App> app_;
  CommandTable table_;
  std::vector<Setting> settings_;
  std::optional<unsigned> retries_;
};

// How a script line is split into words, as the system's own command lines
// are. Shell: blanks separate words, '...' and "..." quote, a backslash
// escapes the next character. Cmd (Windows): blanks separate words, only
// "..." quotes ("" inside them is one "), and a backslash is a path's
// separator like any other character. In both, # at the start of a word
// begins a comment.
enum class WordRules { kShell, kCmd };
#ifdef _WIN32
constexpr WordRules kScriptWordRules = WordRules::kCmd;
#else
constexpr WordRules kScriptWordRules = WordRules::kShell;
#endif
// False with `error` for an open quote.
bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error,
                WordRules rules = kScriptWordRules);

}  // namespace spitool
