// Reading a capture file (LODERA_CAPTURE): capture show, capture stats.
// The decoding is the one tovik-emu's --replay reads files with
// (emulator/capture_reader.h).
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "cli.h"
#include "output.h"

namespace spitool {
namespace {

using lodera::capture::Exchange;
using lodera::capture::Piece;

// Prints a recorded capture either piece by piece or as totals per process. Both commands start in
// Load, which reads the file's records and pairs them into exchanges, and both then split each
// exchange into pieces with DecodeExchange. Show hands the pieces to PieceLine for text or
// PieceJson for JSON, while Stats adds them up by pid. The two handlers share one
// CaptureArguments, which the parser fills before either of them runs. With --json a command
// prints a single document at its end and sets json_printed.
struct CaptureArguments {
  std::string file;
};

// Gives false only when reading failed and left no records at all. A file that broke off after
// some records gets a message and still counts as loaded, and a whole file without records loads
// as an empty list, so callers must cope with no exchanges.
bool Load(const std::string& file, std::vector<Exchange>& exchanges) {
  std::vector<lodera::capture::Record> records;
  std::string error;
  const bool whole = lodera::capture::ReadCaptureFile(file, records, error);
  if (!whole && records.empty()) {
    Complain("capture: " + error);
    return false;
  }
  // A file cut at its end still shows what it holds.
  if (!whole) Message("capture: " + error + "; showing the exchanges before it");
  // An exchange can come out of this with has_reply false; the code below tests that before it
  // touches reply.
  exchanges = lodera::capture::PairExchanges(records);
  return true;
}

// Seconds with six decimals, from nanoseconds; never the host's locale.
std::string Seconds(std::uint64_t ns) {
  // The largest 64-bit count of nanoseconds gives 11 digits of seconds, so with the point, six
  // decimals and the final NUL the text takes at most 19 bytes.
  char text[32];
  // The digits below a microsecond are cut, not rounded: 1234567890 ns gives 1 and 234567890 /
  // 1000 = 234567, so "1.234567". The %06 keeps leading zeros, without which 1.000005 would read
  // as 1.5.
  std::snprintf(text, sizeof text, "%llu.%06llu", static_cast<unsigned long long>(ns / 1000000000u),
                static_cast<unsigned long long>(ns % 1000000000u / 1000u));
  return text;
}

std::string WordList(const std::vector<std::uint16_t>& words, std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < words.size() && i < most; ++i) {
    // A space, four hex digits and the NUL take six bytes; a 16-bit word never needs a fifth
    // digit.
    char word[8];
    std::snprintf(word, sizeof word, "%s%04X", i == 0 ? "" : " ", words[i]);
    text += word;
  }
  // Marks that the list was cut: nine words with a limit of eight print eight and then " ...".
  if (words.size() > most) text += " ...";
  return text;
}

// Decimal, as JSON has no hex numbers, and with no limit on the count, unlike WordList.
std::string JsonWords(const std::vector<std::uint16_t>& words) {
  std::string json = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    json += (i == 0 ? "" : ",") + std::to_string(words[i]);
  }
  return json + "]";
}

// Applies to the sent and the received words separately, and to the text lines only; PieceJson
// gives them all.
constexpr std::size_t kWordsShown = 8;

// The caller passes index and k counted from 1, so the second piece of the third exchange starts
// with "3.2". t0 must not be later than the request's time, or the unsigned subtraction would wrap
// to a huge number.
std::string PieceLine(const Exchange& exchange, std::size_t index, std::size_t k,
                      const Piece& piece, std::uint64_t t0) {
  const lodera::capture::Record& request = exchange.request;
  std::string line = std::to_string(index) + "." + std::to_string(k) + " " +
                     Seconds(request.time_ns - t0) + " pid " + std::to_string(request.pid) +
                     " tid " + std::to_string(request.tid) + " port " +
                     (request.port < 0 ? std::string("-") : std::to_string(request.port)) + " " +
                     request.device_path + ": " + piece.summary;
  if (!piece.sent.empty()) line += ": " + WordList(piece.sent, kWordsShown);
  if (piece.answered) {
    line += " -> " + piece.answer;
    if (!piece.received.empty()) line += ": " + WordList(piece.received, kWordsShown);
  } else if (!exchange.has_reply) {
    // Said only when the whole reply is absent. A piece without an answer in an exchange that has
    // a reply ends without this note.
    line += " -> no reply in the file";
  }
  return line;
}

// Empty word lists are left out rather than written as []. The names in piece.fields become keys
// just as they are, without JsonString, so they must need no escaping.
std::string PieceJson(const Piece& piece) {
  std::string json =
      "{\"piece\":" + JsonString(piece.kind) + ",\"summary\":" + JsonString(piece.summary);
  for (const auto& [name, value] : piece.fields)
    json += ",\"" + name + "\":" + std::to_string(value);
  if (!piece.sent.empty()) json += ",\"sent\":" + JsonWords(piece.sent);
  // "failed" appears only together with an answer, so a reader of the JSON must not take its
  // absence for success.
  if (piece.answered) {
    json += ",\"answer\":" + JsonString(piece.answer) +
            ",\"failed\":" + (piece.failed ? "true" : "false");
    if (!piece.received.empty()) json += ",\"received\":" + JsonWords(piece.received);
  }
  return json + "}";
}

// Text lines are printed as they are made, with times counted from the earliest request. The JSON
// document is gathered in one string and carries the recorded times unshifted.
int Show(Context& context, const CaptureArguments& args) {
  std::vector<Exchange> exchanges;
  if (!Load(args.file, exchanges)) return kExitFailure;
  // The file is in the order the exchanges ended (each process writes its
  // own after it), so the first to start need not come first.
  std::uint64_t t0 = exchanges.empty() ? 0 : exchanges.front().request.time_ns;
  for (const Exchange& exchange : exchanges) t0 = std::min(t0, exchange.request.time_ns);
  std::string json = "{\"exchanges\":[";
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange& exchange = exchanges[i];
    const std::vector<Piece> pieces = lodera::capture::DecodeExchange(exchange);
    if (context.json) {
      const auto& r = exchange.request;
      // The std::string around the separator is needed because two character pointers cannot be
      // joined with +. The time goes in without quotes, as the text from Seconds is also a valid
      // JSON number.
      json += std::string(i == 0 ? "" : ",") + "{\"time\":" + Seconds(r.time_ns) +
              ",\"pid\":" + std::to_string(r.pid) + ",\"tid\":" + std::to_string(r.tid) +
              ",\"port\":" + (r.port < 0 ? std::string("null") : std::to_string(r.port)) +
              ",\"device\":" + JsonString(r.device_path) + ",\"result\":" +
              (exchange.has_reply ? JsonString(lodera::capture::ResultName(exchange.reply.result))
                                  : std::string("null")) +
              ",\"duration_us\":" + std::to_string(exchange.duration_ns() / 1000) + ",\"pieces\":[";
      // An exchange that decodes to no pieces still gets its object here, with an empty list; in
      // the text output it leaves no line, though its number is used up.
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        json += (k == 0 ? "" : ",") + PieceJson(pieces[k]);
      }
      json += "]}";
      continue;
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      std::printf("%s\n", PieceLine(exchange, i + 1, k + 1, pieces[k], t0).c_str());
    }
  }
  if (context.json) {
    std::printf("%s]}\n", json.c_str());
    context.json_printed = true;
  }
  return 0;
}

struct ProcessStats {
  std::uint64_t exchanges = 0;
  std::uint64_t failed = 0;  // the exchange failed, or one of its pieces
  std::uint64_t busy_ns = 0;
  std::uint64_t words_read = 0;
  std::uint64_t words_written = 0;
  // A counter added to the struct must be added here too, or it would stay zero in the total.
  void Add(const ProcessStats& other) {
    exchanges += other.exchanges;
    failed += other.failed;
    busy_ns += other.busy_ns;
    words_read += other.words_read;
    words_written += other.words_written;
  }
};

int Stats(Context& context, const CaptureArguments& args) {
  std::vector<Exchange> exchanges;
  if (!Load(args.file, exchanges)) return kExitFailure;
  std::map<std::uint32_t, ProcessStats> processes;
  for (const Exchange& exchange : exchanges) {
    // The first exchange of a pid creates its entry with all counters at zero. The map keeps the
    // pids sorted, which sets the order of the rows.
    ProcessStats& stats = processes[exchange.request.pid];
    ++stats.exchanges;
    stats.busy_ns += exchange.duration_ns();
    // An exchange without a reply counts as failed whatever its pieces say.
    bool failed = !exchange.has_reply;
    for (const Piece& piece : lodera::capture::DecodeExchange(exchange)) {
      failed = failed || piece.failed;
      // Words that came back are read; words that went out are written.
      stats.words_read += piece.received.size();
      stats.words_written += piece.sent.size();
    }
    // Counted once per exchange: three failed pieces in one exchange add 1, so failed never
    // exceeds exchanges.
    stats.failed += failed ? 1 : 0;
  }
  ProcessStats total;
  for (const auto& [pid, stats] : processes) total.Add(stats);
  if (context.json) {
    // Returns the members without braces, so that a process can put its pid before them.
    // Microseconds are cut per object: two processes of 1500 ns each show 1, while the total shows
    // 3.
    auto object = [](const ProcessStats& s) {
      return "\"exchanges\":" + std::to_string(s.exchanges) +
             ",\"failed\":" + std::to_string(s.failed) +
             ",\"busy_us\":" + std::to_string(s.busy_ns / 1000) +
             ",\"words_read\":" + std::to_string(s.words_read) +
             ",\"words_written\":" + std::to_string(s.words_written);
    };
    std::string json = "{\"processes\":[";
    bool first = true;
    for (const auto& [pid, stats] : processes) {
      json += std::string(first ? "" : ",") + "{\"pid\":" + std::to_string(pid) + "," +
              object(stats) + "}";
      first = false;
    }
    std::printf("%s],\"total\":{%s}}\n", json.c_str(), object(total).c_str());
    context.json_printed = true;
    return 0;
  }
  std::printf("%-10s %9s %7s %12s %10s %13s\n", "pid", "exchanges", "failed", "busy (s)",
              "words read", "words written");
  // The column widths repeat those of the heading above; change both together.
  auto row = [](const std::string& name, const ProcessStats& s) {
    std::printf("%-10s %9llu %7llu %12s %10llu %13llu\n", name.c_str(),
                static_cast<unsigned long long>(s.exchanges),
                static_cast<unsigned long long>(s.failed), Seconds(s.busy_ns).c_str(),
                static_cast<unsigned long long>(s.words_read),
                static_cast<unsigned long long>(s.words_written));
  };
  for (const auto& [pid, stats] : processes) row(std::to_string(pid), stats);
  row("total", total);
  return 0;
}

}  // namespace

// The handlers hold the shared pointer by value, which keeps the arguments alive after this
// function returns, when the parser writes to them and a command reads them.
void AddCaptureCommands(CommandTable& table) {
  auto args = std::make_shared<CaptureArguments>();
  auto* capture = table.app().add_subcommand(
      "capture", "Read a capture file that LODERA_CAPTURE=FILE made (no adapter needed)");
  // Exactly one of show and stats must be given, so binding FILE of both to the same field causes
  // no clash.
  capture->require_subcommand(1, 1);
  auto* show = table.Add(
      "show", "Every piece of every exchange, one line each",
      [args](Context& context) { return Show(context, *args); }, capture);
  show->add_option("FILE", args->file, "The capture file")->type_name("")->required();
  auto* stats = table.Add(
      "stats", "Exchanges, failures, busy time and words moved per process",
      [args](Context& context) { return Stats(context, *args); }, capture);
  stats->add_option("FILE", args->file, "The capture file")->type_name("")->required();
}

}  // namespace spitool
