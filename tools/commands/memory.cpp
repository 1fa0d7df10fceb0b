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

// Moves words between the chip's memory and the command line, image files or the standard streams.
// Most commands pair a check, which needs no adapter and can run over a whole script beforehand,
// with a handler that repeats the check, selects the adapter and makes the transfer. The handlers
// parse the same strings again and use the results without testing them, which holds only because
// the check came first. Write and Fill both build an Image and end in WriteImage, which shares
// CompareImage with Verify. Read, write, dump and verify are bound to one MemoryArguments, while
// fill has its own arguments.
struct MemoryArguments {
  std::string address;
  std::string count;
  std::vector<std::string> words;
  std::string in;
  std::string out;
  bool in_empty = false;   // --in '' was given
  bool out_empty = false;  // --out '' was given
  std::string format;
  // Has to be a valid address, as CheckDump parses it even when --from was not given; the help
  // shows it as the default.
  std::string from = "0";
  // Empty means up to the end of memory.
  std::string dump_count;
  std::string offset;
  std::string fill;
  bool verify = false;  // the default; the flag stays for scripts that give it
  // The flag that decides: Write passes its negation on, and verify above serves only to catch the
  // two being given together.
  bool no_verify = false;
  bool dry_run = false;
  std::string max_diffs;  // empty: kShownDifferences
};

// The differences shown, as text or in a JSON document, unless --max-diffs
// says otherwise; the rest are counted.
constexpr std::size_t kShownDifferences = 8;

std::string OutputName(const std::string& path) {
  return path == "-" ? "standard output" : path;
}

// A reader that went away is the end of the output, as for any filter in a
// pipe: nothing more is said.
int OutputFailed(const OutputFile& output, const std::string& error) {
  // Tested before the message is printed, so a closed pipe ends the command with its own exit
  // status and no text.
  if (output.broken_pipe()) return kExitBrokenPipe;
  return Complain(error);
}

// Opens the output before anything is read, so that a path that cannot be
// written fails before the transfer rather than after it.
bool PrepareOutput(OutputFile& output, const std::string& path) {
  std::string error;
  if (output.Prepare(path, error)) return true;
  Complain(error, kExitUsage);
  return false;
}

// Called after a failed read. With no path, or "-", there is no file to speak of, so it stays
// silent.
void NotWritten(const Session& session, const std::string& path, std::uint32_t count) {
  if (path.empty() || path == "-") return;
  Message(path + " was not written; " + std::to_string(session.last_done()) + " of " +
          Words(count) + " had been read");
}

// file is the expected word, also when it came from the command line or from fill rather than from
// a file; chip is the word read back.
struct Difference {
  std::uint32_t address;
  std::uint16_t file;
  std::uint16_t chip;
};

// The image's words against those read back: the first differences, and
// how many there are in all.
std::size_t Compare(const Image& image, const std::vector<std::vector<std::uint16_t>>& actual,
                    std::vector<Difference>& shown, std::size_t most_shown) {
  // Needs one vector in actual for each segment, of the same length, as CompareImage lays them
  // out; nothing here checks the bounds.
  std::size_t differences = 0;
  for (std::size_t s = 0; s < image.segments.size(); ++s) {
    const Segment& expected = image.segments[s];
    for (std::size_t i = 0; i < expected.words.size(); ++i) {
      if (expected.words[i] == actual[s][i]) continue;
      // A limit of 0 means no limit. The loop goes on after the list is full, so that the count is
      // complete: 20 differences with a limit of 8 leave 8 in shown and return 20.
      if (most_shown == 0 || shown.size() < most_shown) {
        shown.push_back(
            {expected.address + static_cast<std::uint32_t>(i), expected.words[i], actual[s][i]});
      }
      ++differences;
    }
  }
  return differences;
}

// Gives two members without the surrounding braces, to be set into a caller's object. "different"
// counts them all, so it can be larger than the length of the list.
std::string DifferencesJson(const std::vector<Difference>& shown, std::size_t count) {
  std::string json = "\"different\":" + std::to_string(count) + ",\"differences\":[";
  for (std::size_t i = 0; i < shown.size(); ++i) {
    json += std::string(i == 0 ? "" : ",") + "{\"address\":" + std::to_string(shown[i].address) +
            ",\"file\":" + std::to_string(shown[i].file) +
            ",\"chip\":" + std::to_string(shown[i].chip) + "}";
  }
  return json + "]";
}

// Prints the first differences on standard output (they are the command's
// data).
void PrintDifferences(const std::vector<Difference>& shown, std::size_t count) {
  for (const auto& d : shown) {
    std::printf("%04X: file %04X, chip %04X\n", static_cast<unsigned>(d.address), d.file, d.chip);
  }
  // shown never holds more than count entries, so the subtraction cannot wrap: 20 found and 8
  // shown print "... and 12 more". When nothing differs, the function prints nothing.
  if (count > shown.size()) std::printf("... and %zu more\n", count - shown.size());
}

// The runs point into the image's own words and copy nothing, so the image must outlive them and
// keep its segments unchanged during the transfer.
std::vector<WordRun> RunsOf(const Image& image) {
  std::vector<WordRun> runs;
  for (const auto& segment : image.segments) {
    // The cast is there because WordRun holds a pointer to writable words: ReadRuns fills its
    // buffers through the same type.
    runs.push_back({segment.address, static_cast<std::uint32_t>(segment.words.size()),
                    const_cast<std::uint16_t*>(segment.words.data())});
  }
  return runs;
}

// Reads every segment back, all in one transfer, and compares; the
// differences are counted and the first kept. False when the read failed.
bool CompareImage(Context& context, const Image& image, const std::string& label,
                  std::size_t& differences, std::vector<Difference>& shown,
                  std::size_t most_shown) {
  std::vector<std::vector<std::uint16_t>> actual;
  std::vector<WordRun> runs;
  // Each buffer gets its full size before its address is taken below. The runs hold plain pointers
  // into actual, so it must not be resized until ReadRuns has returned.
  for (const auto& segment : image.segments) actual.emplace_back(segment.words.size());
  for (std::size_t s = 0; s < image.segments.size(); ++s) {
    runs.push_back({image.segments[s].address, static_cast<std::uint32_t>(actual[s].size()),
                    actual[s].data()});
  }
  // On failure, differences and shown stay as the caller set them; their zero must not be read as
  // a match.
  if (!context.session.ReadRuns(runs, label)) return false;
  differences = Compare(image, actual, shown, most_shown);
  return true;
}

// Needs at least one segment. With several, the first and the last are taken as the ends of the
// range, which is right only for segments in address order: 16 words at 0x0100 and 4 at 0x0200 end
// at 0x0200 + 4 - 1 = 0x0203.
std::string ImagePlace(const Image& image) {
  const std::size_t count = image.WordCount();
  if (image.segments.size() == 1) return Words(count) + " at " + Hex4(image.segments[0].address);
  const auto& last = image.segments.back();
  return Words(count) + " in " + std::to_string(image.segments.size()) + " runs from " +
         Hex4(image.segments.front().address) + " to " +
         Hex4(last.address + static_cast<std::uint32_t>(last.words.size()) - 1);
}

// `--in -` while standard input holds the script of `run -`.
bool StdinTaken(bool script_on_stdin, const std::string& path) {
  // An empty path is let through, so Write can ask before it knows whether --in was given.
  if (path != "-" || !script_on_stdin) return false;
  Complain("--in -: standard input holds the script", kExitUsage);
  return true;
}

ImageRequest RequestOf(const MemoryArguments& args, std::optional<ImageFormat> format,
                       const char* command) {
  // Filled by position: address, offset and fill are all strings, so swapping two of them would
  // still compile.
  return ImageRequest{args.in, format, args.address, args.offset, args.fill, command};
}

// In a script, an input file is checked (read and parsed) before the first
// line runs, unless an earlier line writes it.
int CheckInput(const MemoryArguments& args, std::optional<ImageFormat> format, const char* command,
               CheckScope* scope) {
  // Without a scope the command itself is running, and its handler loads the image next. Loading
  // it here as well would read the file twice, and would drain standard input before the handler
  // got to it.
  if (scope == nullptr || args.in.empty()) return 0;
  if (StdinTaken(scope->script_on_stdin, args.in)) return kExitUsage;
  // Standard input can be read only once: when its line runs.
  if (args.in == "-" || scope->written.count(args.in) != 0) return 0;
  // Only success matters here. The parsed image is dropped, and the line loads the file again when
  // it runs.
  return ImageArgument(RequestOf(args, format, command)) ? 0 : kExitUsage;
}

int CheckOutputPath(const MemoryArguments& args, const char* command, CheckScope* scope) {
  if (args.out_empty) {
    return Complain(std::string(command) +
                        " --out '': an empty path; give a file, or - for "
                        "standard output",
                    kExitUsage);
  }
  // Tells CheckInput on later lines that this file is still to be made, so the checks must go
  // through a script in its own order. Standard output makes no file and is not noted.
  if (scope != nullptr && !args.out.empty() && args.out != "-") scope->written.insert(args.out);
  return 0;
}

// The count is judged together with the address, so the address must parse first; the || keeps an
// empty optional from being dereferenced.
int CheckRead(const MemoryArguments& args, CheckScope* scope) {
  const auto address = AddressArgument(args.address);
  if (!address || !CountArgument(args.count, *address)) return kExitUsage;
  if (CheckOutputPath(args, "read", scope) != 0) return kExitUsage;
  if (!args.format.empty() && args.out.empty()) {
    return Complain("read: --format chooses the format of --out FILE", kExitUsage);
  }
  std::optional<ImageFormat> format;
  return FormatArgument(args.format, format) ? 0 : kExitUsage;
}

int Read(Context& context, const MemoryArguments& args) {
  // No scope here: the paths need no noting when the command runs. Once this has passed, address
  // and count below are known to hold values.
  if (CheckRead(args, nullptr) != 0) return kExitUsage;
  const auto address = AddressArgument(args.address);
  const auto count = CountArgument(args.count, *address);
  std::optional<ImageFormat> chosen;
  FormatArgument(args.format, chosen);
  if (context.json && !args.out.empty()) {
    return Complain("read: --json prints the words; it does not go with --out", kExitUsage);
  }
  OutputFile output;
  // With --json the output is never prepared, so the JSON branch below has to return before
  // anything is written to it.
  if (!context.json && !PrepareOutput(output, args.out.empty() ? "-" : args.out)) {
    return kExitUsage;
  }
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  const ImageFormat format = ResolveFormat(output.path(), chosen);
  const bool hex_dump = args.out.empty();
  // The hex dump and raw words can be written as each batch arrives; the
  // text formats are written whole.
  const bool stream = !context.json && output.streams() && (hex_dump || !HoldsAddresses(format));
  // Add gets no address, so the dump counts on from this one and the batches must reach it in
  // order. Finish hands over what it still holds and comes once, after the last Add.
  HexDumpText dump(*address);
  std::string error;
  BatchFn batch = nullptr;
  if (stream) {
    // Captures output, dump and error by reference; they live until Read has returned. The result
    // of Write goes back to the session, so an output that fails can end the transfer early.
    batch = [&](std::uint32_t at, const std::uint16_t* words, std::uint32_t n) {
      const std::string text =
          hex_dump ? dump.Add(words, n)
                   : FormatImage(Segment{at, std::vector<std::uint16_t>(words, words + n)}, format);
      return output.Write(text, error);
    };
  }
  std::vector<std::uint16_t> words;
  if (!session.Read(*address, *count, words, "read", stream ? 1 : kPacketsPerCall, batch)) {
    // Separates the two ways to fail. If the batch ended the transfer, error holds what the output
    // reported; otherwise the chip's side failed and error is still empty.
    if (session.stopped()) return OutputFailed(output, error);
    NotWritten(session, args.out, *count);
    return kExitFailure;
  }
  if (context.json) {
    std::printf("{\"address\":%u,\"count\":%u,\"words\":%s}\n", *address, *count,
                JsonWordArray(words).c_str());
    context.json_printed = true;
    return 0;
  }
  // What is left to write depends on the path taken. After a streamed hex dump it is only the text
  // from Finish, after streamed raw words it is nothing, and without streaming it is the whole
  // content.
  std::string rest;
  if (!stream) {
    rest = hex_dump ? dump.Add(words.data(), words.size()) : FormatImage({*address, words}, format);
  }
  if (hex_dump) rest += dump.Finish();
  // Runs even when rest is empty, because Commit is still needed to complete an output that was
  // streamed.
  if (!output.Write(rest, error) || !output.Commit(error)) return OutputFailed(output, error);
  // A hex dump gets no closing note, as the words themselves are what the user sees.
  if (!hex_dump) {
    Info(context.quiet,
         "read " + Words(words.size()) + " at " + Hex4(*address) + " into " + OutputName(args.out));
  }
  return 0;
}

// The addresses and lengths alone, without pointers to the words, for planning a transfer that is
// not carried out.
std::vector<RunSpan> SpansOf(const Image& image) {
  std::vector<RunSpan> spans;
  for (const auto& segment : image.segments) {
    spans.push_back({segment.address, static_cast<std::uint32_t>(segment.words.size())});
  }
  return spans;
}

std::string SpanJson(const std::vector<RunSpan>& spans) {
  std::string json = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    json += std::string(i == 0 ? "" : ",") + "{\"address\":" + std::to_string(spans[i].address) +
            ",\"count\":" + std::to_string(spans[i].count) + "}";
  }
  return json + "]";
}

// Where a write that stopped left the chip, in words and, with --json, in
// the failure's document.
void ReportWrite(Context& context, const TransferReport& report, bool verify_failed) {
  // report describes the write in both cases. When the verification failed, it is the copy
  // WriteImage took before reading back, not the state of the failed read.
  if (verify_failed) {
    Message("write: every word was written (" + SpanText(report.done) +
            "); reading them back to verify them failed");
  } else {
    Message(PartialWriteText(report));
  }
  if (!context.json) return;
  // Takes the recorded failure, so that it is told inside this document along with the state of
  // the chip. If none was recorded, a general one stands in and "error" is never left empty.
  const Failure failure = TakeFailure().value_or(Failure{std::nullopt, "failed", "write"});
  std::printf("{\"error\":%s,\"written\":%s,\"unsure\":%s,\"not_written\":%s,\"verified\":false}\n",
              JsonFailure(failure).c_str(), SpanJson(report.done).c_str(),
              SpanJson(report.unsure).c_str(), SpanJson(report.not_done).c_str());
  context.json_printed = true;
}

// Asks the session only for planned counts and sends nothing. The exchanges for reading back are
// counted only if the real command would verify.
int DryRun(Context& context, const Image& image, bool verify) {
  const Session& session = context.session;
  const std::uint64_t selecting = session.PlannedSelectExchanges();
  const std::uint64_t writing = session.PlannedExchanges(SpansOf(image), true);
  const std::uint64_t reading = verify ? session.PlannedExchanges(SpansOf(image), false) : 0;
  const std::uint64_t total = selecting + writing + reading;
  if (context.json) {
    std::string runs;
    for (const auto& segment : image.segments) {
      runs += std::string(runs.empty() ? "" : ",") +
              "{\"address\":" + std::to_string(segment.address) +
              ",\"count\":" + std::to_string(segment.words.size()) + "}";
    }
    std::printf(
        "{\"dry_run\":true,\"words\":%zu,\"runs\":[%s],\"select_exchanges\":%llu,"
        "\"write_exchanges\":%llu,\"verify_exchanges\":%llu,\"exchanges\":%llu}\n",
        image.WordCount(), runs.c_str(), static_cast<unsigned long long>(selecting),
        static_cast<unsigned long long>(writing), static_cast<unsigned long long>(reading),
        static_cast<unsigned long long>(total));
    context.json_printed = true;
    return 0;
  }
  for (const auto& segment : image.segments) {
    std::printf("%s: %s\n", RangeText(segment.address, segment.words.size()).c_str(),
                Words(segment.words.size()).c_str());
  }
  std::printf("%s in %zu run%s: ", Words(image.WordCount()).c_str(), image.segments.size(),
              image.segments.size() == 1 ? "" : "s");
  // Left out when nothing is needed to select the adapter. The total includes it either way, so
  // the numbers printed add up.
  if (selecting != 0) {
    std::printf("%llu exchange%s to select the adapter, ",
                static_cast<unsigned long long>(selecting), selecting == 1 ? "" : "s");
  }
  std::printf("%llu to write", static_cast<unsigned long long>(writing));
  if (verify) std::printf(", %llu to verify", static_cast<unsigned long long>(reading));
  std::printf(" (%llu exchange%s in all)\n", static_cast<unsigned long long>(total),
              total == 1 ? "" : "s");
  Info(context.quiet, "write --dry-run: nothing was sent");
  return 0;
}

// Writes the image and, unless told not to, reads it back and compares.
int WriteImage(Context& context, const Image& image, bool verify, bool dry_run) {
  // Comes before Select, which could already talk to the adapter.
  if (dry_run) return DryRun(context, image, verify);
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  if (!session.WriteRuns(RunsOf(image), "write")) {
    ReportWrite(context, session.last_report(), false);
    return kExitFailure;
  }
  // A copy, taken before CompareImage starts a transfer of its own; ReportWrite needs the write's
  // figures even if the reading back fails.
  const TransferReport written = session.last_report();
  // front() requires an image with at least one segment.
  const std::string first = std::to_string(image.segments.front().address);
  // An object left open: each place that prints it adds its own members and the closing brace.
  const std::string json_head = "{\"address\":" + first +
                                ",\"words\":" + std::to_string(image.WordCount()) +
                                ",\"runs\":" + std::to_string(image.segments.size());
  // Here "verified":false means that nobody looked. A comparison that found differences also says
  // false, but brings "different" and the list with it.
  if (!verify) {
    if (context.json) {
      std::printf("%s,\"verified\":false}\n", json_head.c_str());
      context.json_printed = true;
    }
    Info(context.quiet, "wrote " + ImagePlace(image));
    return 0;
  }
  std::size_t differences = 0;
  std::vector<Difference> shown;
  // The limit is the default one, as neither write nor fill has a --max-diffs option.
  if (!CompareImage(context, image, "verify after write", differences, shown, kShownDifferences)) {
    ReportWrite(context, written, true);
    return kExitFailure;
  }
  if (context.json) {
    std::printf("%s,\"verified\":%s,%s}\n", json_head.c_str(), differences == 0 ? "true" : "false",
                DifferencesJson(shown, differences).c_str());
    context.json_printed = true;
  } else {
    PrintDifferences(shown, differences);
  }
  // Differing words fail the command although both transfers went through. They have been printed
  // by now, so the complaint only sums them up.
  if (differences != 0) {
    return Complain("write: " + std::to_string(differences) + " of " + Words(image.WordCount()) +
                    " differ after the write");
  }
  Info(context.quiet, "wrote " + ImagePlace(image) + "; read back, they match");
  return 0;
}

// What can be checked before the image file is read: the file may be made
// by an earlier line of a script.
int CheckWrite(const MemoryArguments& args, CheckScope* scope) {
  std::optional<ImageFormat> format;
  if (!FormatArgument(args.format, format)) return kExitUsage;
  // The address may be absent, since ihex and srec files carry their own; whether an image needs
  // one is settled when it is loaded.
  if (!args.address.empty() && !AddressArgument(args.address)) return kExitUsage;
  if (args.verify && args.no_verify) {
    return Complain("write: --verify and --no-verify contradict each other", kExitUsage);
  }
  // Without this test, --in '' would look like no --in at all and end in a complaint about words
  // that were never given.
  if (args.in_empty) return Complain("write --in '': an empty path", kExitUsage);
  // The rules further down concern words on the command line. The parser refuses WORD together
  // with --in, so none can be pending here.
  if (!args.in.empty()) return CheckInput(args, format, "write", scope);
  if (!args.offset.empty() || !args.fill.empty()) {
    return Complain("write: --offset and --fill apply to an image given with --in", kExitUsage);
  }
  if (args.address.empty() || args.words.empty()) {
    return Complain("write needs an ADDRESS and the words to write, or --in FILE", kExitUsage);
  }
  const auto words = WordArguments(args.words);
  if (!words) return kExitUsage;
  // The address has parsed above, so it can be dereferenced. From 0xFFFE there is room for 65536 -
  // 65534 = 2 words, and a third is refused rather than wrapping round to address 0.
  if (words->size() > kMemoryWords - *AddressArgument(args.address)) {
    return Complain("too many words for the memory from " + Hex4(*AddressArgument(args.address)),
                    kExitUsage);
  }
  return 0;
}

int Write(Context& context, const MemoryArguments& args) {
  if (CheckWrite(args, nullptr) != 0) return kExitUsage;
  std::optional<ImageFormat> format;
  FormatArgument(args.format, format);
  Image image;
  // CheckWrite ran without a scope and so could not see who owns standard input; the context
  // knows.
  if (StdinTaken(context.script_on_stdin, args.in)) return kExitUsage;
  if (!args.in.empty()) {
    auto loaded = ImageArgument(RequestOf(args, format, "write"));
    if (!loaded) return kExitUsage;
    image = std::move(*loaded);
  } else {
    // CheckWrite has parsed both strings, so neither optional is empty on this branch.
    image.segments.push_back({*AddressArgument(args.address), *WordArguments(args.words)});
  }
  return WriteImage(context, image, !args.no_verify, args.dry_run);
}

struct FillArguments {
  std::string address;
  std::string count;
  std::string word;
  bool no_verify = false;
  bool dry_run = false;
};

// Serves as the check and as the builder: before a script runs, the image is made and thrown away
// just to see whether the arguments hold. The count is parsed after the address because its limit
// depends on it.
std::optional<Image> FillImage(const FillArguments& args) {
  const auto address = AddressArgument(args.address);
  if (!address) return std::nullopt;
  const auto count = CountArgument(args.count, *address);
  if (!count) return std::nullopt;
  const auto word = WordArguments({args.word});
  if (!word) return std::nullopt;
  Image image;
  // The parentheses matter: they ask for *count copies of the word, where braces would take the
  // two values as the elements of a list.
  image.segments.push_back({*address, std::vector<std::uint16_t>(*count, word->front())});
  return image;
}

// The chip has no erase: a range is set to one word instead.
int Fill(Context& context, const FillArguments& args) {
  const auto image = FillImage(args);
  if (!image) return kExitUsage;
  return WriteImage(context, *image, !args.no_verify, args.dry_run);
}

int CheckDump(const MemoryArguments& args, CheckScope* scope) {
  // Needs a scope to know about --json, which is why Dump passes one of its own instead of a null
  // pointer.
  if (args.out == "-" && scope != nullptr && scope->json) {
    return Complain(
        "dump: --json prints its document on standard output; --out - would mix the "
        "image into it (give a file)",
        kExitUsage);
  }
  const auto from = AddressArgument(args.from);
  if (!from) return kExitUsage;
  if (!args.dump_count.empty() && !CountArgument(args.dump_count, *from)) return kExitUsage;
  if (CheckOutputPath(args, "dump", scope) != 0) return kExitUsage;
  std::optional<ImageFormat> format;
  return FormatArgument(args.format, format) ? 0 : kExitUsage;
}

int Dump(Context& context, const MemoryArguments& args) {
  // Made only to carry the json flag into CheckDump. The path noted in it is dropped when Dump
  // returns.
  CheckScope scope;
  scope.json = context.json;
  if (CheckDump(args, &scope) != 0) return kExitUsage;
  const auto from = AddressArgument(args.from);
  // By default everything from the start address to the end: 0x8000 leaves 65536 - 32768 = 32768
  // words. It is an optional so that the result of CountArgument can replace it.
  std::optional<std::uint32_t> count = kMemoryWords - *from;
  if (!args.dump_count.empty()) count = CountArgument(args.dump_count, *from);
  std::optional<ImageFormat> chosen;
  FormatArgument(args.format, chosen);
  OutputFile output;
  if (!PrepareOutput(output, args.out)) return kExitUsage;
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  std::vector<std::uint16_t> words;
  // No batch is passed, so the words are gathered first and formatted in one go. If the read
  // fails, nothing has been written to the output yet.
  if (!session.Read(*from, *count, words, "dump")) {
    NotWritten(session, args.out, *count);
    return kExitFailure;
  }
  std::string error;
  const std::string content = FormatImage({*from, words}, ResolveFormat(output.path(), chosen));
  if (!output.Write(content, error) || !output.Commit(error)) return OutputFailed(output, error);
  // The check has refused --out - together with --json, so this document has standard output to
  // itself.
  if (context.json) {
    std::printf("{\"from\":%u,\"count\":%u,\"file\":%s}\n", *from, *count,
                JsonString(args.out).c_str());
    context.json_printed = true;
  }
  Info(context.quiet, "dumped " + Words(*count) + " (" + Hex4(*from) + " to " +
                          Hex4(*from + *count - 1) + ") into " + OutputName(args.out));
  return 0;
}

int CheckVerify(const MemoryArguments& args, CheckScope* scope) {
  std::optional<ImageFormat> format;
  if (!FormatArgument(args.format, format)) return kExitUsage;
  // Parsed here only to refuse bad text early. Verify relies on it when it dereferences the limit.
  if (!args.max_diffs.empty() && !ParseNumber(args.max_diffs, 0xFFFFFFFFu)) {
    return Complain("--max-diffs " + args.max_diffs + ": expected a number (0 shows them all)",
                    kExitUsage);
  }
  if (args.in_empty) return Complain("verify --in '': an empty path", kExitUsage);
  if (!args.address.empty() && !AddressArgument(args.address)) return kExitUsage;
  return CheckInput(args, format, "verify", scope);
}

int Verify(Context& context, const MemoryArguments& args) {
  if (CheckVerify(args, nullptr) != 0) return kExitUsage;
  std::optional<ImageFormat> format;
  FormatArgument(args.format, format);
  if (StdinTaken(context.script_on_stdin, args.in)) return kExitUsage;
  const auto image = ImageArgument(RequestOf(args, format, "verify"));
  if (!image) return kExitUsage;
  if (!context.session.Select()) return kExitFailure;
  std::size_t differences = 0;
  std::vector<Difference> shown;
  // An absent option means 8, while a given 0 passes through and lifts the limit in Compare. The
  // default is wrapped in an optional so that both branches have the same type.
  const auto most_shown = args.max_diffs.empty() ? std::optional<std::uint32_t>(kShownDifferences)
                                                 : ParseNumber(args.max_diffs, 0xFFFFFFFFu);
  if (!CompareImage(context, *image, "verify", differences, shown, *most_shown)) {
    return kExitFailure;
  }
  // The document or the list is printed whether or not the words match; the complaint and the exit
  // status follow from the count below.
  if (context.json) {
    std::printf("{\"match\":%s,\"words\":%zu,%s}\n", differences == 0 ? "true" : "false",
                image->WordCount(), DifferencesJson(shown, differences).c_str());
    context.json_printed = true;
  } else {
    PrintDifferences(shown, differences);
  }
  if (differences != 0) {
    return Complain("verify: " + std::to_string(differences) + " of " + Words(image->WordCount()) +
                    " differ");
  }
  Info(context.quiet,
       "verify: " + ImagePlace(*image) + " match " + (args.in == "-" ? "standard input" : args.in));
  return 0;
}

// Only stores the text. Whether it names a known format is decided by FormatArgument in the
// checks, where an empty string means that none was chosen.
CLI::Option* AddFormatOption(CLI::App* command, std::string& format) {
  return command
      ->add_option("--format", format,
                   "raw (little-endian words), raw-be, ihex or srec; default: by the file's "
                   "extension (.bin; .hex, .ihex, .ihx; .srec, .s19, .s28, .s37, .mot), else raw")
      ->type_name("FORMAT");
}

// Notes a path option given as '' (CLI11 keeps no difference from "not given").
CLI::Option* NoteEmpty(CLI::Option* option, bool& empty) {
  // The callback sees each value as it was typed, and once set the flag stays set. It keeps a
  // reference, so the flag must live as long as the parser; here it sits in the shared arguments.
  return option->each([&empty](const std::string& value) { empty = empty || value.empty(); });
}

void AddImageOptions(CLI::App* command, MemoryArguments& args) {
  command
      ->add_option("--offset", args.offset,
                   "Move an ihex or srec image's words by N words (its addresses plus N; "
                   "negative moves it down, for an image linked at a high base)")
      ->type_name("N");
  command->add_option("--fill", args.fill, "Fill the gaps between the image's runs with WORD")
      ->type_name("WORD");
}

}  // namespace

// The lambdas share ownership of the arguments, which therefore outlive this function. In each
// table.Add the first lambda runs the command, and the second checks it with a scope, before a
// script's first line runs.
void AddMemoryCommands(CommandTable& table) {
  auto args = std::make_shared<MemoryArguments>();
  auto* read = table.Add(
      "read", "Read COUNT words at ADDRESS (hex dump, or --out FILE)",
      [args](Context& context) { return Read(context, *args); }, nullptr,
      [args](CheckScope& scope) { return CheckRead(*args, &scope); });
  read->add_option("ADDRESS", args->address, "First word address")->type_name("")->required();
  read->add_option("COUNT", args->count, "Number of words")->type_name("")->required();
  NoteEmpty(
      read->add_option("--out,-o", args->out, "Write the words to FILE (- for standard output)"),
      args->out_empty)
      ->type_name("FILE");
  AddFormatOption(read, args->format);

  auto* write = table.Add(
      "write", "Write words, or an image file, at ADDRESS, and read them back",
      [args](Context& context) { return Write(context, *args); }, nullptr,
      [args](CheckScope& scope) { return CheckWrite(*args, &scope); });
  write->add_option("ADDRESS", args->address, "First word address (not for ihex and srec files)")
      ->type_name("");
  // Kept in a variable so that --in can name it as the option it excludes.
  auto* words = write->add_option("WORD", args->words, "Words to write")->type_name("");
  NoteEmpty(
      write->add_option("--in,-i", args->in, "Write the image in FILE (- for standard input)"),
      args->in_empty)
      ->type_name("FILE")
      ->excludes(words);
  AddFormatOption(write, args->format);
  AddImageOptions(write, *args);
  write->add_flag("--verify", args->verify, "Read the words back and compare them (the default)");
  write->add_flag("--no-verify", args->no_verify, "Do not read the words back");
  write->add_flag("--dry-run,-n", args->dry_run,
                  "Check the image and print its runs and the exchanges it takes; send nothing");

  auto fill_args = std::make_shared<FillArguments>();
  // The check ignores its scope, as fill neither reads nor writes files.
  auto* fill = table.Add(
      "fill", "Set COUNT words from ADDRESS to WORD, and read them back",
      [fill_args](Context& context) { return Fill(context, *fill_args); }, nullptr,
      [fill_args](CheckScope&) { return FillImage(*fill_args) ? 0 : kExitUsage; });
  fill->add_option("ADDRESS", fill_args->address, "First word address")->type_name("")->required();
  fill->add_option("COUNT", fill_args->count, "Number of words")->type_name("")->required();
  fill->add_option("WORD", fill_args->word, "The word to set them to")->type_name("")->required();
  fill->add_flag("--no-verify", fill_args->no_verify, "Do not read the words back");
  fill->add_flag("--dry-run,-n", fill_args->dry_run,
                 "Print the exchanges the fill takes; send nothing");

  auto* dump = table.Add(
      "dump", "Save memory to a file (all 65536 words by default)",
      [args](Context& context) { return Dump(context, *args); }, nullptr,
      [args](CheckScope& scope) { return CheckDump(*args, &scope); });
  // The option is required, so Dump has no case for an absent path; an empty one is caught through
  // out_empty.
  NoteEmpty(dump->add_option("--out,-o", args->out, "File to write (- for standard output)"),
            args->out_empty)
      ->type_name("FILE")
      ->required();
  dump->add_option("--from", args->from, "First word address")
      ->type_name("ADDRESS")
      ->capture_default_str();
  // Bound to a field apart from read's COUNT, because here an empty text has a meaning of its own.
  dump->add_option("--count", args->dump_count, "Number of words (default: to the end of memory)")
      ->type_name("N");
  AddFormatOption(dump, args->format);

  auto* verify = table.Add(
      "verify", "Compare memory with an image file",
      [args](Context& context) { return Verify(context, *args); }, nullptr,
      [args](CheckScope& scope) { return CheckVerify(*args, &scope); });
  verify->add_option("ADDRESS", args->address, "First word address (not for ihex and srec files)")
      ->type_name("");
  verify
      ->add_option("--max-diffs", args->max_diffs,
                   "Show at most N differences (default 8; 0 shows them all)")
      ->type_name("N");
  NoteEmpty(verify->add_option("--in,-i", args->in, "Image file (- for standard input)"),
            args->in_empty)
      ->type_name("FILE")
      ->required();
  AddFormatOption(verify, args->format);
  AddImageOptions(verify, *args);
}

}  // namespace spitool
