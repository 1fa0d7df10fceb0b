// Sessions: run FILE|- carries out one command per line on one stream.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "files.h"
#include "interrupt.h"
#include "output.h"

namespace spitool {
namespace {

// A script is a short text; more than this is no script.
constexpr std::size_t kMostScriptBytes = 1024 * 1024;

// Filled by the command line parser through the options that AddRunCommand binds to it, and only
// read by Run.
struct RunArguments {
  std::string file;
  bool keep_going = false;
};

// A script line that passed parsing and checking and waits for its turn. The number counts from 1
// and includes blank lines, so it matches what an editor shows.
struct ScriptLine {
  std::size_t number;
  std::string text;
  std::unique_ptr<CommandLine> command;
};

// The carriage return is in the set because getline splits at LF only and leaves it on lines
// ending in CR LF. Text of nothing but blanks gives "".
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string LineList(const std::vector<std::size_t>& numbers) {
  std::string text;
  for (auto number : numbers) text += (text.empty() ? "" : ", ") + std::to_string(number);
  return text;
}

int Run(Context& context, const RunArguments& args) {
  const bool from_stdin = args.file == "-";
  const std::string source = from_stdin ? "standard input" : args.file;
  std::string content, why;
  if (!ReadInput(args.file, kMostScriptBytes, content, why)) {
    return Complain("run: cannot read " + source + ": " + why, kExitUsage);
  }

  // Every line is parsed before the first runs, so that a mistake anywhere
  // in the script is found before anything is sent.
  std::vector<ScriptLine> lines;
  CheckScope scope;
  scope.script_on_stdin = from_stdin;
  std::istringstream stream(content);
  std::string text;
  bool wrong = false;
  for (std::size_t number = 1; std::getline(stream, text); ++number) {
    std::vector<std::string> words;
    std::string error;
    if (!SplitWords(text, words, error)) {
      Message(source + ":" + std::to_string(number) + ": " + error);
      wrong = true;
      continue;
    }
    if (!words.empty() && words.front() == "spitool") words.erase(words.begin());
    if (words.empty()) continue;
    auto command = std::make_unique<CommandLine>(true);
    const auto status = command->Parse(words, error);
    if (status && *status != 0) {
      Message(source + ":" + std::to_string(number) + ": " + error);
      wrong = true;
      continue;
    }
    if (status) continue;  // --help: nothing to run
    scope.json = context.json || command->options().json;
    if (command->Check(scope) != 0) {
      Message(source + ":" + std::to_string(number) + ": '" + Trim(text) +
              "' cannot be carried out (above)");
      wrong = true;
      continue;
    }
    lines.push_back({number, Trim(text), std::move(command)});
  }
  if (wrong) return Complain("run: nothing was run", kExitUsage);

  Context line_context = context;
  line_context.in_script = true;
  line_context.script_on_stdin = from_stdin;
  int first_failure = 0;
  std::vector<std::size_t> failed;
  // Each line prints its own document in --json mode, its failure's too.
  context.json_printed = !lines.empty();
  for (const auto& line : lines) {
    if (Interrupted()) return kExitInterrupted;
    const int status = line.command->Run(line_context);
    std::fflush(stdout);
    if (Interrupted()) return kExitInterrupted;
    if (status == 0) continue;
    if (first_failure == 0) first_failure = status;
    failed.push_back(line.number);
    const std::string where = source + ":" + std::to_string(line.number) + ": ";
    if (!args.keep_going) {
      Message(where + "'" + line.text + "' failed; the rest of the script was not run");
      return status;
    }
    Message(where + "'" + line.text + "' failed; going on (--keep-going)");
  }
  if (!failed.empty()) {
    Message("run: " + std::to_string(failed.size()) + " of " + std::to_string(lines.size()) +
            " commands failed (line" + (failed.size() == 1 ? " " : "s ") + LineList(failed) + ")");
  }
  return first_failure;
}

}  // namespace

void AddRunCommand(CommandTable& table) {
  // Parsing fills this after the function has returned; the copy held by the lambda keeps it
  // alive.
  auto args = std::make_shared<RunArguments>();
  auto* run = table.Add("run", "Run the commands of FILE (- for standard input) in one session",
                        [args](Context& context) { return Run(context, *args); });
  run->add_option("FILE", args->file, "One command per line, as after `spitool`")
      ->type_name("")
      ->required();
  run->add_flag("--keep-going,-k", args->keep_going,
                "Go on after a failed command (the status is the first failure's)");
}

}  // namespace spitool
