// Stream variables: get, set.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "output.h"
#include "variables.h"

namespace spitool {
namespace {

// Reads and sets stream variables by name, each command in two halves. GetNames and SetSettings
// turn the typed arguments into canonical names and checked values without touching the session;
// Get and Set then select the session and exchange the values. The first half is also registered
// as the command's check, which lets a script test its lines before running them. It is repeated
// at run time because the check keeps only pass or fail, not the result.
struct VariableArguments {
  std::vector<std::string> names;
  std::vector<std::string> assignments;
};

std::string NameList(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// A value as JSON: a number where the text is a decimal number, as the
// counts, delays and clocks are; a string otherwise (the firmware version's
// hex digits, the mode).
std::string JsonValue(const std::string& name, const std::string& value) {
  if (name == "TOVIKVERSION") return JsonString(value);
  std::size_t i = value.rfind('-', 0) == 0 ? 1 : 0;
  const std::size_t digits = i;
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
  if (i == digits || (i - digits > 1 && value[digits] == '0')) return JsonString(value);
  if (i < value.size() && value[i] == '.') {
    const std::size_t fraction = ++i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
    if (i == fraction) return JsonString(value);
  }
  return i == value.size() ? value : JsonString(value);
}

// Keeps the order and any repeats of the arguments. The first unknown name is reported here and
// ends the list, so callers need only return kExitUsage.
std::optional<std::vector<std::string>> GetNames(const VariableArguments& args) {
  const auto readable = ReadableVariables();
  std::vector<std::string> names;
  for (const auto& var : args.names) {
    auto name = CanonicalName(var, readable);
    if (!name) {
      Complain("unknown variable '" + var + "'; readable: " + NameList(readable), kExitUsage);
      return std::nullopt;
    }
    names.push_back(*name);
  }
  return names;
}

int Get(Context& context, const VariableArguments& args) {
  const auto checked = GetNames(args);
  if (!checked) return kExitUsage;
  const std::vector<std::string>& names = *checked;
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  std::vector<std::string> values;
  for (const auto& name : names) {
    std::string value;
    if (!session.GetVar(name, value)) return kExitFailure;
    values.push_back(value);
  }
  if (context.json) {
    // One key per variable, however often it was named.
    std::string json = "{";
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (std::find(seen.begin(), seen.end(), names[i]) != seen.end()) continue;
      seen.push_back(names[i]);
      json += (seen.size() == 1 ? "" : ",") + JsonString(names[i]) + ":" +
              JsonValue(names[i], values[i]);
    }
    std::printf("%s}\n", json.c_str());
    context.json_printed = true;
    return 0;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names.size() == 1) {
      std::printf("%s\n", values[i].c_str());
    } else {
      std::printf("%s=%s\n", names[i].c_str(), values[i].c_str());
    }
  }
  return 0;
}

// One bad assignment refuses the whole list, so Set sends either nothing or settings that have all
// passed.
std::optional<std::vector<Setting>> SetSettings(const VariableArguments& args) {
  const auto settable = SettableVariables();
  std::vector<Setting> sets;
  for (const auto& assignment : args.assignments) {
    // The first '=' splits: "A=b=c" is variable A with value "b=c", and "A=" passes an empty value
    // on to CheckValue. "=5" has no name and is refused.
    const auto equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) {
      Complain("expected VAR=VALUE, got '" + assignment + "'", kExitUsage);
      return std::nullopt;
    }
    const std::string given = assignment.substr(0, equals);
    const std::string text = assignment.substr(equals + 1);
    auto name = CanonicalName(given, settable);
    if (!name) {
      Complain("unknown variable '" + given + "'; settable: " + NameList(settable), kExitUsage);
      return std::nullopt;
    }
    std::string why;
    const auto value = CheckValue(*name, text, why);
    if (!value) {
      Complain("set " + assignment + ": " + why, kExitUsage);
      return std::nullopt;
    }
    // What is sent is CheckValue's result, not the typed text; the typed assignment goes along as
    // the third field.
    sets.push_back({*name, *value, "set " + assignment});
  }
  return sets;
}

int Set(Context& context, const VariableArguments& args) {
  const auto checked = SetSettings(args);
  if (!checked) return kExitUsage;
  const std::vector<Setting>& sets = *checked;
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  // Each value is read back right after its own set: a later one may change
  // it (SPI_DELAY after SPICLOCK), and the line says what this set gave.
  std::string json;
  for (const auto& set : sets) {
    // One setting per call, so that the read-back below falls between two sets. On a failure the
    // earlier settings are not undone; their lines are already printed in text mode, while --json
    // prints nothing.
    if (!session.Select({set})) return kExitFailure;
    std::string now;
    // The mode is sent to the adapter but cannot be read back.
    if (set.name == "TOVIKMODE") {
      now = set.value;
    } else if (!session.GetVar(set.name, now)) {
      return kExitFailure;
    }
    if (context.json) {
      json += (json.empty() ? "" : ",") + JsonString(set.name) + ":" + JsonString(now);
    } else {
      std::printf("%s=%s\n", set.name.c_str(), now.c_str());
    }
  }
  if (context.json) {
    std::printf("{%s}\n", json.c_str());
    context.json_printed = true;
  }
  return 0;
}

}  // namespace

void AddVariableCommands(CommandTable& table) {
  // Both commands share this object but fill different lists, get the names and set the
  // assignments. The lambdas hold it because parsing, checking and running come after this
  // function returns.
  auto args = std::make_shared<VariableArguments>();
  auto* get = table.Add(
      "get", "Print stream variables (SPICLOCK, TOVIKVERSION, ...)",
      [args](Context& context) { return Get(context, *args); }, nullptr,
      [args](CheckScope&) { return GetNames(*args) ? 0 : kExitUsage; });
  get->add_option("VAR", args->names, "Variable names")->type_name("")->required();
  auto* set = table.Add(
      "set", "Set stream variables, in the order given",
      [args](Context& context) { return Set(context, *args); }, nullptr,
      [args](CheckScope&) { return SetSettings(*args) ? 0 : kExitUsage; });
  set->add_option("VAR=VALUE", args->assignments, "Assignments")->type_name("")->required();
}

}  // namespace spitool
