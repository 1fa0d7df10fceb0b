// Chip memory: read, write, dump, verify, with image files in and out.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "arguments.h"
#include "cli.h"
#include "files.h"
#include "numbers.h"
#include "output.h"

namespace spitool {
namespace {

struct MemoryArguments {
  std::string address;
  std::string count;
  std::vector<std::string> words;
  std::string in;
  std::string out;
  std::string format;
  std::string from = "0";
  std::string dump_count;
  bool verify = false;
};

std::string OutputName(const std::string& path) {
  return path == "-" ? "standard output" : path;
}

// Opens the output before anything is read, so that a path that cannot be
// written fails before the transfer rather than after it.
bool PrepareOutput(OutputFile& output, const std::string& path) {
  std::string error;
  if (output.Prepare(path, error)) return true;
  Complain(error, kExitUsage);
  return false;
}

bool CommitOutput(OutputFile& output, std::uint32_t address,
                  const std::vector<std::uint16_t>& words, std::optional<ImageFormat> format) {
  std::string error;
  const Segment segment{address, words};
  if (output.Commit(FormatImage(segment, ResolveFormat(output.path(), format)), error)) return true;
  Complain(error);
  return false;
}

void NotWritten(const Session& session, const std::string& path, std::uint32_t count) {
  if (path.empty() || path == "-") return;
  Message(path + " was not written; " + std::to_string(session.last_done()) + " of " +
          Words(count) + " had been read");
}

// Prints the first differences on standard output (they are the command's
// data) and returns their number.
std::size_t Compare(const Segment& expected, const std::vector<std::uint16_t>& actual,
                    std::size_t already) {
  constexpr std::size_t kShown = 8;
  std::size_t differences = 0;
  for (std::size_t i = 0; i < expected.words.size(); ++i) {
    if (expected.words[i] == actual[i]) continue;
    if (already + differences < kShown) {
      std::printf("%04X: file %04X, chip %04X\n", static_cast<unsigned>(expected.address + i),
                  expected.words[i], actual[i]);
    }
    ++differences;
  }
  return differences;
}

// `--in -` while standard input holds the script of `run -`.
bool StdinTaken(const Context& context, const std::string& path) {
  if (path != "-" || !context.script_on_stdin) return false;
  Complain("--in -: standard input holds the script", kExitUsage);
  return true;
}

// Reads every segment back and compares; 0 when all match.
int CompareImage(Context& context, const Image& image, const std::string& label,
                 std::size_t& differences) {
  differences = 0;
  for (const auto& segment : image.segments) {
    std::vector<std::uint16_t> actual;
    if (!context.session.Read(segment.address, static_cast<std::uint32_t>(segment.words.size()),
                              actual, label)) {
      return kExitFailure;
    }
    differences += Compare(segment, actual, differences);
  }
  if (differences > 8) std::printf("... and %zu more\n", differences - 8);
  return differences == 0 ? 0 : kExitFailure;
}

std::string ImagePlace(const Image& image) {
  const std::size_t count = image.WordCount();
  if (image.segments.size() == 1) return Words(count) + " at " + Hex4(image.segments[0].address);
  const auto& last = image.segments.back();
  return Words(count) + " in " + std::to_string(image.segments.size()) + " runs from " +
         Hex4(image.segments.front().address) + " to " +
         Hex4(last.address + static_cast<std::uint32_t>(last.words.size()) - 1);
}

int CheckRead(const MemoryArguments& args) {
  const auto address = AddressArgument(args.address);
  if (!address || !CountArgument(args.count, *address)) return kExitUsage;
  if (!args.format.empty() && args.out.empty()) {
    return Complain("read: --format chooses the format of --out FILE", kExitUsage);
  }
  std::optional<ImageFormat> format;
  return FormatArgument(args.format, format) ? 0 : kExitUsage;
}

int Read(Context& context, const MemoryArguments& args) {
  if (CheckRead(args) != 0) return kExitUsage;
  const auto address = AddressArgument(args.address);
  const auto count = CountArgument(args.count, *address);
  std::optional<ImageFormat> format;
  FormatArgument(args.format, format);
  if (context.json && !args.out.empty()) {
    return Complain("read: --json prints the words; it does not go with --out", kExitUsage);
  }
  OutputFile output;
  if (!args.out.empty() && !PrepareOutput(output, args.out)) return kExitUsage;
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  std::vector<std::uint16_t> words;
  if (!session.Read(*address, *count, words, "read")) {
    NotWritten(session, args.out, *count);
    return kExitFailure;
  }
  if (args.out.empty()) {
    if (context.json) {
      std::printf("{\"address\":%u,\"count\":%u,\"words\":%s}\n", *address, *count,
                  JsonWordArray(words).c_str());
    } else {
      PrintHexDump(*address, words);
    }
    return 0;
  }
  if (!CommitOutput(output, *address, words, format)) return kExitFailure;
  Info(context.quiet,
       "read " + Words(words.size()) + " at " + Hex4(*address) + " into " + OutputName(args.out));
  return 0;
}

// What can be checked before the image file is read: the file may be made
// by an earlier line of a script.
int CheckWrite(const MemoryArguments& args) {
  std::optional<ImageFormat> format;
  if (!FormatArgument(args.format, format)) return kExitUsage;
  if (!args.address.empty() && !AddressArgument(args.address)) return kExitUsage;
  if (!args.in.empty()) return 0;
  if (args.address.empty() || args.words.empty()) {
    return Complain("write needs an ADDRESS and the words to write, or --in FILE", kExitUsage);
  }
  const auto words = WordArguments(args.words);
  if (!words) return kExitUsage;
  if (words->size() > kMemoryWords - *AddressArgument(args.address)) {
    return Complain("too many words for the memory from " + Hex4(*AddressArgument(args.address)),
                    kExitUsage);
  }
  return 0;
}

int Write(Context& context, const MemoryArguments& args) {
  if (CheckWrite(args) != 0) return kExitUsage;
  std::optional<ImageFormat> format;
  FormatArgument(args.format, format);
  Image image;
  std::string source;
  if (StdinTaken(context, args.in)) return kExitUsage;
  if (!args.in.empty()) {
    auto loaded = ImageArgument(args.in, format, args.address, "write");
    if (!loaded) return kExitUsage;
    image = std::move(*loaded);
    source = args.in == "-" ? "standard input" : args.in;
  } else {
    image.segments.push_back({*AddressArgument(args.address), *WordArguments(args.words)});
  }
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  std::size_t written = 0;
  for (const auto& segment : image.segments) {
    if (!session.Write(segment.address, segment.words, "write")) {
      if (written + session.last_done() > 0) {
        Message("write: " + std::to_string(written + session.last_done()) + " of " +
                Words(image.WordCount()) + " had been written");
      }
      return kExitFailure;
    }
    written += segment.words.size();
  }
  if (!args.verify) {
    Info(context.quiet, "wrote " + ImagePlace(image));
    return 0;
  }
  std::size_t differences = 0;
  const int status = CompareImage(context, image, "write --verify", differences);
  if (differences != 0) {
    Message("write --verify: " + std::to_string(differences) + " of " + Words(image.WordCount()) +
            " differ after the write");
  }
  if (status != 0) return status;
  Info(context.quiet, "wrote " + ImagePlace(image) + "; read back, they match");
  return 0;
}

int CheckDump(const MemoryArguments& args) {
  const auto from = AddressArgument(args.from);
  if (!from) return kExitUsage;
  if (!args.dump_count.empty() && !CountArgument(args.dump_count, *from)) return kExitUsage;
  std::optional<ImageFormat> format;
  return FormatArgument(args.format, format) ? 0 : kExitUsage;
}

int Dump(Context& context, const MemoryArguments& args) {
  if (CheckDump(args) != 0) return kExitUsage;
  const auto from = AddressArgument(args.from);
  std::optional<std::uint32_t> count = kMemoryWords - *from;
  if (!args.dump_count.empty()) count = CountArgument(args.dump_count, *from);
  std::optional<ImageFormat> format;
  FormatArgument(args.format, format);
  OutputFile output;
  if (!PrepareOutput(output, args.out)) return kExitUsage;
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  std::vector<std::uint16_t> words;
  if (!session.Read(*from, *count, words, "dump")) {
    NotWritten(session, args.out, *count);
    return kExitFailure;
  }
  if (!CommitOutput(output, *from, words, format)) return kExitFailure;
  Info(context.quiet, "dumped " + Words(*count) + " (" + Hex4(*from) + " to " +
                          Hex4(*from + *count - 1) + ") into " + OutputName(args.out));
  return 0;
}

int CheckVerify(const MemoryArguments& args) {
  std::optional<ImageFormat> format;
  if (!FormatArgument(args.format, format)) return kExitUsage;
  return args.address.empty() || AddressArgument(args.address) ? 0 : kExitUsage;
}

int Verify(Context& context, const MemoryArguments& args) {
  if (CheckVerify(args) != 0) return kExitUsage;
  std::optional<ImageFormat> format;
  FormatArgument(args.format, format);
  if (StdinTaken(context, args.in)) return kExitUsage;
  const auto image = ImageArgument(args.in, format, args.address, "verify");
  if (!image) return kExitUsage;
  if (!context.session.Select()) return kExitFailure;
  std::size_t differences = 0;
  const int status = CompareImage(context, *image, "verify", differences);
  if (differences != 0) {
    Message("verify: " + std::to_string(differences) + " of " + Words(image->WordCount()) +
            " differ");
  }
  if (status != 0) return status;
  Info(context.quiet,
       "verify: " + ImagePlace(*image) + " match " + (args.in == "-" ? "standard input" : args.in));
  return 0;
}

CLI::Option* AddFormatOption(CLI::App* command, std::string& format) {
  return command
      ->add_option("--format", format,
                   "raw (little-endian words), raw-be, ihex or srec; default: by the file's "
                   "extension (.bin, .hex/.ihex, .srec/.s19), else raw")
      ->type_name("FORMAT");
}

}  // namespace

void AddMemoryCommands(CommandTable& table) {
  auto args = std::make_shared<MemoryArguments>();
  auto* read = table.Add(
      "read", "Read COUNT words at ADDRESS (hex dump, or --out FILE)",
      [args](Context& context) { return Read(context, *args); }, nullptr,
      [args] { return CheckRead(*args); });
  read->add_option("ADDRESS", args->address, "First word address")->type_name("")->required();
  read->add_option("COUNT", args->count, "Number of words")->type_name("")->required();
  read->add_option("--out,-o", args->out, "Write the words to FILE (- for standard output)")
      ->type_name("FILE");
  AddFormatOption(read, args->format);

  auto* write = table.Add(
      "write", "Write words, or an image file, at ADDRESS",
      [args](Context& context) { return Write(context, *args); }, nullptr,
      [args] { return CheckWrite(*args); });
  write->add_option("ADDRESS", args->address, "First word address (not for ihex and srec files)")
      ->type_name("");
  auto* words = write->add_option("WORD", args->words, "Words to write")->type_name("");
  write->add_option("--in,-i", args->in, "Write the image in FILE (- for standard input)")
      ->type_name("FILE")
      ->excludes(words);
  AddFormatOption(write, args->format);
  write->add_flag("--verify", args->verify, "Read the words back and compare them");

  auto* dump = table.Add(
      "dump", "Save memory to a file (all 65536 words by default)",
      [args](Context& context) { return Dump(context, *args); }, nullptr,
      [args] { return CheckDump(*args); });
  dump->add_option("--out,-o", args->out, "File to write (- for standard output)")
      ->type_name("FILE")
      ->required();
  dump->add_option("--from", args->from, "First word address")
      ->type_name("ADDRESS")
      ->capture_default_str();
  dump->add_option("--count", args->dump_count, "Number of words (default: to the end of memory)")
      ->type_name("N");
  AddFormatOption(dump, args->format);

  auto* verify = table.Add(
      "verify", "Compare memory with an image file",
      [args](Context& context) { return Verify(context, *args); }, nullptr,
      [args] { return CheckVerify(*args); });
  verify->add_option("ADDRESS", args->address, "First word address (not for ihex and srec files)")
      ->type_name("");
  verify->add_option("--in,-i", args->in, "Image file (- for standard input)")
      ->type_name("FILE")
      ->required();
  AddFormatOption(verify, args->format);
}

}  // namespace spitool
