// The chip's HVCMD channel: hvcmd init, hvcmd send.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "cli.h"
#include "numbers.h"
#include "output.h"

namespace spitool {
namespace {

// The most words one HVCMD carries; the library refuses longer ones only
// after it has selected the adapter.
constexpr std::size_t kMostHvcmdWords = 508;

// One instance serves both subcommands: init fills first and second, send fills words and
// no_check. The numbers stay text until the checks parse them, so a bad one can be quoted back as
// it was typed.
struct HvcmdArguments {
  std::string first;
  std::string second;
  std::vector<std::string> words;
  bool no_check = false;
};

int CheckInit(const HvcmdArguments& args) {
  for (const std::string* value : {&args.first, &args.second}) {
    if (!ParseWord(*value)) {
      return Complain("hvcmd init A B: '" + *value + "' is not a word (0 to 0xFFFF)", kExitUsage);
    }
  }
  return 0;
}

// Applies the length limit to the parsed words before Send selects the adapter: 508 words pass,
// 509 end with kExitUsage.
int CheckSend(const HvcmdArguments& args) {
  const auto words = WordArguments(args.words);
  if (!words) return kExitUsage;
  if (words->size() <= kMostHvcmdWords) return 0;
  return Complain("hvcmd send: " + Words(words->size()) + "; one HVCMD holds at most " +
                      std::to_string(kMostHvcmdWords),
                  kExitUsage);
}

int Init(Context& context, const HvcmdArguments& args) {
  // Repeats the check that is also registered for the command, because the two optionals below are
  // dereferenced without a test of their own.
  if (CheckInit(args) != 0) return kExitUsage;
  const auto first = ParseWord(args.first);
  const auto second = ParseWord(args.second);
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  if (spifns_stream_hvcmd_init(session.stream(), *first, *second) != 0) {
    return session.Fail("hvcmd init");
  }
  if (context.json) {
    std::printf("{\"hvcmd\":\"initialised\",\"a\":%u,\"b\":%u}\n", *first, *second);
    context.json_printed = true;
  }
  Info(context.quiet, "HVCMD channel initialised (" + Hex4(*first) + ", " + Hex4(*second) + ")");
  return 0;
}

int Send(Context& context, const HvcmdArguments& args) {
  if (CheckSend(args) != 0) return kExitUsage;
  // Not const: the library call gets this buffer, and the same words are printed afterwards as the
  // answer. The cast to unsigned short below keeps the size, since CheckSend has capped it at 508.
  auto words = WordArguments(args.words);
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  if (spifns_stream_hvcmd_cmd(session.stream(), words->data(),
                              static_cast<unsigned short>(words->size()),
                              args.no_check ? 0 : 1) != 0) {
    return session.Fail("hvcmd send");
  }
  if (context.json) {
    std::printf("{\"answer\":%s}\n", JsonWordArray(*words).c_str());
    context.json_printed = true;
    return 0;
  }
  std::string line;
  for (auto word : *words) {
    // A space, four hex digits and the terminating zero take 6 of the 8 bytes; 0x12 and 0xABCD
    // give "0012 ABCD".
    char text[8];
    std::snprintf(text, sizeof text, "%s%04X", line.empty() ? "" : " ", word);
    line += text;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

void AddHvcmdCommands(CommandTable& table) {
  auto args = std::make_shared<HvcmdArguments>();
  auto* hvcmd = table.app().add_subcommand("hvcmd", "The chip's HVCMD channel");
  // Exactly one of init and send must follow; a bare hvcmd is a parse error.
  hvcmd->require_subcommand(1, 1);
  // Both lambdas hold the args that the options below fill, so the check and the run see the same
  // values, and the fields outlive this function, as CLI11 needs for the references it keeps.
  auto* init = table.Add(
      "init", "Start the HVCMD channel with two values",
      [args](Context& context) { return Init(context, *args); }, hvcmd,
      [args](CheckScope&) { return CheckInit(*args); });
  init->add_option("A", args->first, "First value")->type_name("")->required();
  init->add_option("B", args->second, "Second value")->type_name("")->required();
  auto* send = table.Add(
      "send", "Send one HVCMD (at most 508 words) and print its answer words",
      [args](Context& context) { return Send(context, *args); }, hvcmd,
      [args](CheckScope&) { return CheckSend(*args); });
  send->add_option("WORD", args->words, "Words of the command")->type_name("")->required();
  send->add_flag("--no-check", args->no_check, "Accept an answer that reports failure");
}

}  // namespace spitool
