#include "cli.h"

#include <algorithm>

#include "completion.h"
#include "files.h"
#include "lodera/spifns.h"
#include "numbers.h"
#include "output.h"
#include "variables.h"

namespace spitool {
namespace {

// The families, in the order their commands appear in the help.
constexpr void (*kFamilies[])(CommandTable&) = {
    AddAdapterCommands, AddMemoryCommands, AddVariableCommands,
    AddHvcmdCommands,   AddRunCommand,     AddDemoCommand,
};

// Upper limit of --retries, also quoted in its error message; 0 is accepted too.
constexpr unsigned kMostRetries = 1000;

// CLI11 shows a flag's empty default value as "{}" after its name; the
// help reads better without it.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    for (auto at = name.find("{}"); at != std::string::npos; at = name.find("{}")) {
      name.erase(at, 2);
    }
    return name;
  }
};

std::string VersionText() {
  return std::string("spitool ") + SPITOOL_VERSION +
         "\nspifns_get_version: " + std::to_string(spifns_get_version());
}

// Counts the insertions, deletions and substitutions that turn `a` into `b`, keeping one row of
// the usual table: after pass i, row[j] is the distance from the first i characters of `a` to the
// first j of `b`. Two swapped letters cost 2, as in "raed" and "read".
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, because it is the diagonal neighbour of
      // the next column.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The closest of `names` to `word`, within two edits; empty when none is.
std::string Closest(const std::string& word, const std::vector<std::string>& names) {
  std::string suggestion;
  std::size_t best = 3;
  for (const auto& name : names) {
    const std::size_t distance = EditDistance(word, name);
    if (distance < best) {
      best = distance;
      suggestion = name;
    }
  }
  return suggestion;
}

// The names of the main command's options, long and short.
std::vector<std::string> GlobalOptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    for (const auto& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// The global options that take the next word as their value.
bool TakesValue(const CLI::App& app, const std::string& word) {
  if (word.rfind("--", 0) != 0 || word.find('=') != std::string::npos) return false;
  const CLI::Option* option = app.get_option_no_throw(word);
  return option != nullptr && option->get_expected_min() > 0 && word != "--emulate";
}

// CLI11 reports a misspelt subcommand as a missing one; name it instead.
std::string ExplainParseError(const std::vector<std::string>& words, const std::string& what,
                              const std::vector<std::string>& names, CLI::App& app) {
  std::size_t i = 0;
  const auto options = GlobalOptionNames(app);
  while (i < words.size() && !words[i].empty() && words[i][0] == '-') {
    const std::string name = words[i].substr(0, words[i].find('='));
    if (std::find(options.begin(), options.end(), name) == options.end()) {
      // A misspelt option before the command: name it, not its value.
      std::string text = "unknown option '" + name + "'";
      const std::string suggestion = Closest(name, options);
      if (!suggestion.empty()) text += "; did you mean '" + suggestion + "'?";
      return text + " (`spitool --help` lists the options)";
    }
    i += TakesValue(app, words[i]) ? 2 : 1;
  }
  if (i >= words.size()) {
    if (what.find("subcommand") != std::string::npos) {
      return "no subcommand given; `spitool --help` lists them";
    }
    return what + " (see `spitool --help`)";
  }
  const std::string& word = words[i];
  if (std::find(names.begin(), names.end(), word) != names.end()) {
    // A family of subcommands (hvcmd) names the one it does not know.
    std::vector<CLI::App*> members;
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
      if (command->get_name() == word) {
        members = command->get_subcommands([](CLI::App*) { return true; });
      }
    }
    if (!members.empty() && i + 1 < words.size() && words[i + 1].rfind("-", 0) != 0) {
      std::string list;
      bool known = false;
      for (const CLI::App* member : members) {
        list += (list.empty() ? "" : " or ") + member->get_name();
        known = known || member->get_name() == words[i + 1];
      }
      if (!known) {
        return "unknown subcommand '" + word + " " + words[i + 1] + "'; " + word + " takes " +
               list + " (see `spitool " + word + " --help`)";
      }
      return what + " (see `spitool " + word + " " + words[i + 1] + " --help`)";
    }
    return what + " (see `spitool " + word + " --help`)";
  }
  const std::string suggestion = Closest(word, names);
  std::string text = "unknown subcommand '" + word + "'";
  if (!suggestion.empty()) text += "; did you mean '" + suggestion + "'?";
  return text + " (`spitool --help` lists the subcommands)";
}

// The global options as the main help lists them, for the subcommands' help.
std::string GlobalOptionsText(const CLI::App& app) {
  std::string text = "Global options (before the subcommand):\n";
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_name() == "--help" || option->get_name() == "--version") continue;
    // Asks for all spellings, so that -q is listed along with --quiet.
    std::string name = option->get_name(false, true);
    std::string type = option->get_type_name();
    for (auto at = name.find("{}"); at != std::string::npos; at = name.find("{}"))
      name.erase(at, 2);
    // A type in brackets is part of the same word, as in --emulate[=id=N,fw=V]; others follow a
    // blank, as in --port ID.
    if (!type.empty()) name += (type[0] == '[' ? "" : " ") + type;
    // Pads short names to a common column; a longer one is kept whole and pushes its description
    // to the right.
    if (name.size() < 28) name.resize(28, ' ');
    text += "  " + name + " " + option->get_description() + "\n";
  }
  return text;
}

}  // namespace

// A member of a family is recorded under both names, such as "hvcmd init", and that is what name()
// later returns. The caller gets the CLI11 command to attach its options to.
CLI::App* CommandTable::Add(const std::string& name, const std::string& help, CommandFn run,
                            CLI::App* parent, CheckFn check) {
  CLI::App* command = (parent != nullptr ? parent : &app_)->add_subcommand(name, help);
  entries_.push_back({command, parent == nullptr ? name : parent->get_name() + " " + name,
                      std::move(run), std::move(check)});
  return command;
}

int CommandTable::CheckChosen(CheckScope& scope) const {
  for (const auto& entry : entries_) {
    if (entry.command->parsed()) return entry.check ? entry.check(scope) : 0;
  }
  return 0;
}

const CommandFn* CommandTable::Chosen() const {
  // The first match in order of adding wins. CLI11 marks a parent as parsed along with its member,
  // so a parent that was itself added through Add would be found before the member.
  for (const auto& entry : entries_) {
    if (entry.command->parsed()) {
      // name() is filled in here, so it is valid only after a call that found a command; Parse
      // makes that call before it compares names.
      chosen_name_ = entry.name;
      return &entry.run;
    }
  }
  return nullptr;
}

CommandLine::CommandLine(bool script_line)
    : script_line_(script_line),
      app_(std::make_unique<CLI::App>(
          "spitool: read, write and control a Halvane chip through a Tovik USB-to-SPI "
          "adapter.\nNumbers are decimal or 0x-hexadecimal; addresses are word addresses.",
          "spitool")),
      table_(*app_) {
  CLI::App& app = *app_;
  if (!script_line) app.set_version_flag("--version", VersionText(), "Print the version and exit");
  app.formatter(std::make_shared<HelpFormatter>());
  app.require_subcommand(1, 1);
  app.fallthrough();

  app.add_option("--port", options_.port,
                 "Adapter: a port number, or an adapter id (32 and up); default 0")
      ->type_name("ID")
      ->take_last();
  app.add_option("--clock", options_.clock, "SPI clock in kHz (SPICLOCK)")
      ->type_name("KHZ")
      ->take_last();
  app.add_option("--delay", options_.delay,
                 "Raw clock delay of the adapter, 0 to 65535 (SPI_DELAY)")
      ->type_name("N")
      ->take_last();
  app.add_option("--mode", options_.mode, "SPI or JTAG (TOVIKMODE)")
      ->type_name("spi|jtag")
      ->take_last();
  app.add_option("--device", options_.device,
                 "Device number behind the adapter, 0 to 16 (SPIMUL); default 0")
      ->type_name("N")
      ->take_last();
  app.add_option("--retries", options_.retries,
                 "Send a failed batch of a read, write or verify again up to N times")
      ->type_name("N")
      ->take_last();
  app.add_flag("--json", options_.json,
               "One JSON document per command on standard output, failures included");
  app.add_flag("--trace", options_.trace, "Print the stream's debug texts on standard error");
  app.add_flag("--quiet,-q", options_.quiet, "No progress and no informational messages");
  auto* emulate =
      app.add_flag("--emulate{}", options_.emulate_spec,
                   "When no adapter is present, use an emulated one inside spitool; "
                   "=id=N,fw=V chooses its adapter id (default 1000) and firmware (default "
                   "0x0200)")
          ->type_name("[=id=N,fw=V]");
  // A build without the emulator takes the option only to say why it cannot.
  if (!kCanEmulate) emulate->group("");

  for (auto add : kFamilies) add(table_);
  // A subcommand's help shows its own options; the global ones, which go
  // before it, are as much a part of its command line.
  const std::string globals = GlobalOptionsText(app);
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
    command->footer(globals);
    for (CLI::App* sub : command->get_subcommands([](CLI::App*) { return true; })) {
      sub->footer(globals);
    }
  }
}

std::optional<int> CommandLine::Parse(const std::vector<std::string>& given, std::string& error) {
  // `--completion SHELL` prints the shell's completion script.
  if (!script_line_ && !given.empty() && given[0] == "--completion") {
    const std::string script =
        given.size() == 2 ? CompletionScript(*app_, given[1]) : std::string();
    if (script.empty()) {
      error = "--completion takes bash, zsh or fish";
      return kExitUsage;
    }
    std::fputs(script.c_str(), stdout);
    return 0;
  }
  // `help [COMMAND...]` is COMMAND... --help.
  std::vector<std::string> words = given;
  std::size_t first = 0;
  while (first < words.size() && !words[first].empty() && words[first][0] == '-') {
    first += TakesValue(*app_, words[first]) ? 2 : 1;
  }
  if (first < words.size() && words[first] == "help") {
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(first));
    words.push_back("--help");
  }
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app_->parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    app_->exit(e);
    return 0;
  } catch (const CLI::CallForAllHelp& e) {
    app_->exit(e);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    app_->exit(e);
    return 0;
  } catch (const CLI::ExtrasError& e) {
    // CLI11's message lists them from the end of the line, as it took them;
    // what it kept is in the line's order.
    std::vector<std::string> extras = app_->remaining(true);
    for (CLI::App* command : app_->get_subcommands([](CLI::App*) { return true; })) {
      for (const auto& extra : command->remaining(true)) extras.push_back(extra);
      for (CLI::App* sub : command->get_subcommands([](CLI::App*) { return true; })) {
        for (const auto& extra : sub->remaining(true)) extras.push_back(extra);
      }
    }
    std::string list;
    for (const auto& extra : extras) list += (list.empty() ? "" : " ") + extra;
    std::vector<std::string> names;
    for (const CLI::App* command : app_->get_subcommands([](CLI::App*) { return true; })) {
      names.push_back(command->get_name());
    }
    error = ExplainParseError(words, list.empty() ? e.what() : "unexpected arguments: " + list,
                              names, *app_);
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    std::vector<std::string> names;
    for (const CLI::App* command : app_->get_subcommands([](CLI::App*) { return true; })) {
      names.push_back(command->get_name());
    }
    error = ExplainParseError(words, e.what(), names, *app_);
    return kExitUsage;
  }
  options_.emulate = app_->get_option("--emulate")->count() > 0;
  if (table_.Chosen() == nullptr) {
    error = "no subcommand given; `spitool --help` lists them";
    return kExitUsage;
  }
  if (script_line_) {
    if (options_.emulate) {
      error = "--emulate applies to the whole session; give it before `run`";
      return kExitUsage;
    }
    if (name() == "run" || name() == "demo") {
      error = name() + " cannot be a line of a script";
      return kExitUsage;
    }
  }
  if (options_.json && name() == "demo") {
    error = "--json does not apply to demo, a tour for people";
    return kExitUsage;
  }
  if (options_.clock && options_.delay) {
    error = "--clock and --delay both set the clock; give one of them";
    return kExitUsage;
  }
  // The port's default from the environment, for a whole command line.
  bool port_from_environment = false;
  if (!script_line_ && !options_.port) {
    if (auto port = SafeEnvironment("SPITOOL_PORT"); port && !port->empty()) {
      options_.port = *port;
      port_from_environment = true;
    }
  }
  if (options_.retries) {
    const auto retries = ParseNumber(*options_.retries, kMostRetries);
    if (!retries) {
      error = "--retries " + *options_.retries + ": expected a number from 0 to " +
              std::to_string(kMostRetries);
      return kExitUsage;
    }
    retries_ = *retries;
  }

  // The variable options become set-variable actions, in the order the
  // adapter needs them: the adapter first, its mode and clock, the device.
  struct Variable {
    const char* name;
    const char* option;
    const std::optional<std::string>& given;
    std::string step;
    const char* default_value;  // sent at a session's start when not given
    const char* default_step;
  };
  const Variable variables[] = {
      {"SPIPORT", "--port", options_.port, "selecting the adapter", "0",
       "selecting the adapter on port 0"},
      {"TOVIKMODE", "--mode", options_.mode, "setting the mode", nullptr, nullptr},
      {"SPICLOCK", "--clock", options_.clock, "setting the clock", nullptr, nullptr},
      {"SPI_DELAY", "--delay", options_.delay, "setting the delay", nullptr, nullptr},
      {"SPIMUL", "--device", options_.device, "selecting the device behind the adapter", "0",
       "selecting device 0 behind the adapter"},
  };
  for (const auto& variable : variables) {
    if (!variable.given) {
      // SPIMUL is always sent: the adapter keeps its device number from
      // earlier runs, while a new stream starts at device 0 and would
      // otherwise report and use a different device than the adapter does.
      if (!script_line_ && variable.default_value != nullptr) {
        settings_.push_back({variable.name, variable.default_value, variable.default_step});
      }
      continue;
    }
    std::string why;
    const auto value = CheckValue(variable.name, *variable.given, why);
    const std::string source = port_from_environment && variable.option == std::string("--port")
                                   ? "SPITOOL_PORT=" + *variable.given
                                   : std::string(variable.option) + " " + *variable.given;
    if (!value) {
      error = source + ": " + why;
      return kExitUsage;
    }
    settings_.push_back({variable.name, *value, variable.step + " (" + source + ")"});
  }
  return std::nullopt;
}

int CommandLine::Run(const Context& base) const {
  // A copy, so the caller's flags stay as they were, but its session is a reference and shared.
  // What is set on the session below lasts until the next Run sets it again.
  Context context = base;
  // A line can switch these three on but not off; retries, in contrast, replaces the base's
  // number, even with 0.
  context.quiet = base.quiet || options_.quiet;
  context.json = base.json || options_.json;
  context.trace = base.trace || options_.trace;
  context.retries = retries_.value_or(base.retries);
  context.session.SetQuiet(context.quiet);
  context.session.SetRetries(context.retries);
  context.session.SetTrace(context.trace);
  context.session.Queue(settings_);
  context.json_printed = false;
  // Drops a failure left by an earlier command, which would otherwise be reported as this one's.
  TakeFailure();
  const int status = (*table_.Chosen())(context);
  // In --json mode a command ends with one document on standard output: its
  // own, or the failure's.
  const auto failure = TakeFailure();
  if (context.json && status != 0 && !context.json_printed) {
    Failure shown = failure.value_or(Failure{std::nullopt, "failed", ""});
    // A failure without a step is shown under the command's name.
    if (shown.step.empty()) shown.step = name();
    std::printf("{\"error\":%s}\n", JsonFailure(shown).c_str());
  }
  return status;
}

bool SplitWords(const std::string& line, std::vector<std::string>& words, std::string& error,
                WordRules rules) {
  words.clear();
  std::string word;
  bool in_word = false;
  const bool shell = rules == WordRules::kShell;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else if (!shell && c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= line.size()) {
          error = "unmatched \"";
          return false;
        }
        if (line[j] != '"') {
          word += line[j];
        } else if (j + 1 < line.size() && line[j + 1] == '"') {
          word += '"';
          ++j;
        } else {
          break;
        }
      }
      in_word = true;
      i = j;
    } else if (!shell) {
      word += c;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= line.size()) {
        error = "a line ends in a backslash; a script's command cannot go on onto the next line";
        return false;
      }
      word += line[++i];
      in_word = true;
    } else if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string::npos) {
        error = "unmatched '";
        return false;
      }
      word += line.substr(i + 1, end - i - 1);
      in_word = true;
      i = end;
    } else if (c == '"') {
      // Inside double quotes a backslash escapes only " and \.
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) {
          ++j;
        }
        word += line[j];
      }
      if (j >= line.size()) {
        error = "unmatched \"";
        return false;
      }
      in_word = true;
      i = j;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return true;
}

}  // namespace spitool
