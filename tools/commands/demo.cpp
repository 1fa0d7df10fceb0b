// demo: the README's tour on the emulated adapter.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "files.h"
#include "image.h"
#include "numbers.h"
#include "output.h"

namespace spitool {
namespace {

struct DemoArguments {
  std::string dir;
};

// A pattern that shows misplaced words: each word carries its own address.
constexpr std::uint32_t kPatternWords = 4096;
constexpr std::uint32_t kPatternAddress = 0x4000;

bool WritePattern(const std::string& path) {
  Segment pattern{kPatternAddress, std::vector<std::uint16_t>(kPatternWords)};
  for (std::uint32_t i = 0; i < kPatternWords; ++i) {
    pattern.words[i] = static_cast<std::uint16_t>((kPatternAddress + i) ^ 0xA5A5);
  }
  OutputFile file;
  std::string error;
  if (file.Prepare(path, error) && file.Commit(FormatImage(pattern, ImageFormat::kRaw), error)) {
    return true;
  }
  Complain(error);
  return false;
}

// Every step is the command shown, carried out as a line of a script on one
// emulated adapter, so that its memory carries over from step to step.
int Demo(Context& context, DemoArguments args) {
  Session& session = context.session;
  if (!session.emulate_requested()) {
    return Complain("demo runs only on the emulated adapter: spitool --emulate demo", kExitUsage);
  }
  if (!session.Open()) return kExitFailure;
  if (!session.emulating()) {
    return Complain(
        "an adapter is plugged in; demo writes to memory and runs only on the emulated adapter");
  }
  // The tour's files live in a directory of their own, which is also the
  // working directory, so that the steps read as a user would type them.
  std::error_code ec;
  const bool own_dir = args.dir.empty();
  if (own_dir) {
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "spitool-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return Complain("cannot create a directory for the tour's files");
    }
    args.dir = pattern;
  }
  std::filesystem::create_directories(args.dir, ec);
  const auto previous_dir = std::filesystem::current_path(ec);
  std::filesystem::current_path(args.dir, ec);
  if (ec) return Complain("cannot enter " + args.dir + ": " + ec.message());
  struct Cleanup {
    bool remove;
    std::filesystem::path dir;
    std::filesystem::path previous;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::current_path(previous, ignored);
      if (remove) std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{own_dir, args.dir, previous_dir};

  if (!WritePattern("pattern.bin")) return kExitFailure;
  // The emulated adapter starts at delay 0 (4 MHz); a clock within the
  // default limit reads better in the info that follows.
  const std::vector<std::string> steps = {
      "ports",
      "set SPICLOCK=1000",
      "info",
      "write " + Hex4(kPatternAddress) +
          " --in pattern.bin   # 4096 words, each its address XOR 0xA5A5",
      "verify " + Hex4(kPatternAddress) + " --in pattern.bin",
      "read " + Hex4(kPatternAddress) + " 16",
      "dump --out memory.bin",
      "xap",
  };
  Context step_context = context;
  step_context.in_script = true;
  for (const auto& step : steps) {
    std::vector<std::string> words;
    std::string error;
    CommandLine command(true);
    if (!SplitWords(step, words, error) || command.Parse(words, error)) {
      return Complain("demo: " + step + ": " + error);
    }
    std::printf("\n$ spitool %s\n", step.c_str());
    std::fflush(stdout);
    const int status = command.Run(step_context);
    std::fflush(stdout);
    std::fflush(stderr);
    if (status != 0) return status;
    if (command.name() == "dump") {
      std::printf("the dump took %llu exchanges with the adapter (up to 505 words each)\n",
                  static_cast<unsigned long long>(session.last_transfer_exchanges()));
    }
  }
  return 0;
}

}  // namespace

void AddDemoCommand(CommandTable& table) {
  auto args = std::make_shared<DemoArguments>();
  auto* demo = table.Add("demo", "A short tour on the emulated adapter (spitool --emulate demo)",
                         [args](Context& context) { return Demo(context, *args); });
  demo->add_option("--dir", args->dir, "Keep the tour's files in DIR")->type_name("DIR");
}

}  // namespace spitool
