#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "arguments.h"
#include "files.h"
#include "interrupt.h"
#include "numbers.h"
#include "output.h"
#include "variables.h"

namespace spitool {
namespace {

// Debug texts of the stream, for --trace. Some texts end in a line break of
// their own; every text gets exactly one.
extern "C" int SPIFNS_CALL PrintTrace(const char* text, void*) {
  if (text == nullptr) return 0;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::fprintf(stderr, "spitool: trace: %s\n", line.c_str());
  return 0;
}

// The library names an adapter that did not answer its id request by its
// port number, below the first adapter id.
constexpr std::uint32_t kFirstAdapterId = SPIFNS_FIRST_ADAPTER_ID;

extern "C" void SPIFNS_CALL CollectPort(int port, const char* name, void* user) {
  Port entry{port, name != nullptr ? name : ""};
  const auto open = entry.name.rfind('('), close = entry.name.rfind(')');
  entry.id = static_cast<std::uint32_t>(port);
  if (open != std::string::npos && close != std::string::npos && close > open + 1) {
    const auto id = ParseNumber(entry.name.substr(open + 1, close - open - 1), 0xFFFFFFFFu);
    if (id) entry.id = *id;
  }
  entry.known_by_port = entry.id < kFirstAdapterId;
  static_cast<std::vector<Port>*>(user)->push_back(std::move(entry));
}

using LastError = Session::LastError;

LastError ReadLastError() {
  LastError error;
  const char* message = nullptr;
  error.code = spifns_get_last_error32(&error.value, &message);
  // System texts may end in a line break of their own (as the Windows texts
  // do); inside one line of ours they would split the message.
  for (const char* c = message != nullptr ? message : ""; *c != '\0'; ++c) {
    if (*c != '\n' && *c != '\r') error.message += *c;
  }
  return error;
}

// The library's words for an exchange that got no answer in time; the
// system's text of a wait that ran out (session_hint*.cpp) covers an open
// that timed out.
bool TimedOut(const std::string& message) {
  return message.find("Driver IO timed out") != std::string::npos || SystemTimedOut(message);
}

// How long the library waits for an answer, for the hint.
constexpr int kExchangeTimeoutSeconds = 1;

// The library could not take the adapter's lock, so the adapter was not
// asked: the place of the lock and caches was refused, or the lock's holder
// kept it (the texts spifns.h gives for both begin the message), or the lock
// file could not be made.
bool LockUnavailable(int code, const std::string& message) {
  return code == SPIFNS_ERR_DRIVER_IO &&
         message.find("Unable to obtain the adapter's mutex") != std::string::npos;
}

// Failures that the same request meets again however often it is sent: a
// request the library refuses (an address out of range, a request too long,
// an argument, no such adapter, firmware too old) or a lock that cannot be
// had (a refused place stays refused, and a held lock's holder kept it for
// the whole wait), not a lost exchange.
bool Retryable(const LastError& error) {
  switch (error.code) {
    case SPIFNS_ERR_DRIVER_OPEN:
    case SPIFNS_ERR_DRIVER_IO:
    case SPIFNS_ERR_DEVICE_FAILED:
      return !LockUnavailable(error.code, error.message);
    default:
      return false;
  }
}

// The retry waits: 10 ms, doubled each time, at most a tenth of a second.
constexpr int kFirstRetryWaitMs = 10;
constexpr int kLongestRetryWaitMs = 100;

}  // namespace

FailureCause ClassifyFailure(int code, const std::string& message) {
  if (AdapterBusy(code, message)) return FailureCause::kBusy;
  if (LockUnavailable(code, message)) return FailureCause::kLockUnavailable;
  if (code == SPIFNS_ERR_NOT_FOUND && message.rfind("Couldn't find device with id", 0) == 0) {
    return FailureCause::kUnknownId;
  }
  if (code != SPIFNS_ERR_DRIVER_OPEN && code != SPIFNS_ERR_DRIVER_IO) return FailureCause::kOther;
  if (TimedOut(message)) return FailureCause::kTimedOut;
  if (DriverIoError(message)) return FailureCause::kIoError;
  if (ConnectionLost(message)) return FailureCause::kConnectionLost;
  // A 515 or 516 whose system text says nothing of the adapter (one about
  // the library's own files, say) gets only what a new discovery shows.
  return FailureCause::kUnrecognised;
}

Session::Session(const SessionOptions& options) : options_(options) {}

Session::~Session() {
  if (stream_ >= 0) spifns_stream_close(stream_);
  StopEmulator();
}

bool Session::Open() {
  if (stream_ >= 0) return true;
  spifns_clear_last_error();
  int opened;
  {
    // Discovery asks every adapter for its id, and waits for a silent one.
    AdapterWait wait("interrupted while discovering the adapters (one had not answered)");
    opened = spifns_stream_init(&stream_);
  }
  if (Interrupted() && opened == 0 && spifns_get_last_error32(nullptr, nullptr) != 0) {
    spifns_stream_close(stream_);
    stream_ = -1;
    Message("interrupted while discovering the adapters");
    return false;
  }
  if (opened != 0) {
    stream_ = -1;
    Fail("cannot open a stream");
    return false;
  }
  judged_ports_.reset();
  const LastError discovery = ReadLastError();
  discovery_code_ = discovery.code;
  discovery_message_ = discovery.message;
  spifns_clear_last_error();
  const bool first_open = !opened_before_;
  opened_before_ = true;
  if (options_.emulate && first_open && !RawPorts().empty()) {
    // --emulate stands in for an adapter only when none is present.
    const Port first = RawPorts().front();
    if (options_.emulate_spec.find("image=") != std::string::npos) {
      spifns_stream_close(stream_);
      stream_ = -1;
      Complain("--emulate=" + options_.emulate_spec + ": an adapter is present (port " +
                   std::to_string(first.number) + ", " + first.name +
                   "), so no emulated one is started and its image would go unused; unplug the "
                   "adapter, or run without --emulate",
               kExitUsage);
      refused_ = true;
      return false;
    }
    Info(options_.quiet, "an adapter is present (port " + std::to_string(first.number) + ", " +
                             first.name + "); using it, not an emulated one (--emulate)");
  } else if (options_.emulate && first_open) {
    // Discovery runs when the first stream of the process opens and the last
    // close forgets it, so the reopened stream discovers the emulated adapter
    // through the ordinary transport.
    spifns_stream_close(stream_);
    stream_ = -1;
    if (!StartEmulator()) return false;
    judged_ports_.reset();
    if (spifns_stream_init(&stream_) != 0) {
      stream_ = -1;
      Fail("cannot open a stream");
      return false;
    }
    discovery_code_ = 0;
    discovery_message_.clear();
  }
  SetTrace(options_.trace);
  return true;
}

void Session::SetTrace(bool trace) {
  options_.trace = trace;
  if (stream_ >= 0) {
    spifns_stream_set_debug_callback(stream_, trace ? PrintTrace : nullptr, nullptr);
  }
}

void Session::Queue(const std::vector<Setting>& settings) {
  pending_.insert(pending_.end(), settings.begin(), settings.end());
}

void Session::RetryWait(unsigned attempt) {
  const int wait = std::min(kLongestRetryWaitMs, kFirstRetryWaitMs << std::min(attempt, 8u));
  std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

bool Session::SelectsSilentAdapter(const Setting& setting) const {
  if (setting.name != "SPIPORT" || discovery_code_ == 0 || !TimedOut(discovery_message_)) {
    return false;
  }
  // Discovery keeps the last error only: it names the adapter that did not
  // answer when exactly one is known by its port number. (With more, asking
  // each would cost the time-out that this spares.)
  const auto ports = RawPorts();
  std::size_t doubtful = 0;
  int doubtful_port = -1;
  for (const auto& port : ports) {
    if (port.known_by_port) {
      ++doubtful;
      doubtful_port = port.number;
    }
  }
  if (doubtful != 1) return false;
  const auto wanted = ParseNumber(setting.value, 0xFFFFFFFFu);
  return wanted && *wanted == static_cast<std::uint32_t>(doubtful_port);
}

bool Session::SendSetting(const Setting& setting) {
  if (SelectsSilentAdapter(setting)) {
    // It did not answer its id request a moment ago; asking again costs
    // another time-out and says nothing new.
    const std::string text = setting.step + ": the adapter did not answer when it was discovered";
    Message(text + ": error " + std::to_string(discovery_code_) + ": " + discovery_message_);
    RecordFailure(discovery_code_, discovery_message_, setting.step);
    Message("the adapter is present but does not answer: no reply within the " +
            std::to_string(kExchangeTimeoutSeconds) +
            " s time-out, as when its driver is stopped or hung; `spitool ports` shows it");
    return false;
  }
  SpiAction action{};
  action.type = SpiAction::SetVar;
  action.name = setting.name.c_str();
  action.value = setting.value.c_str();
  for (unsigned attempt = 0;; ++attempt) {
    spifns_clear_last_error();
    int result;
    {
      AdapterWait wait("interrupted while " + setting.step + " (the adapter had not answered)");
      result = spifns_stream_sequence(stream_, &action, 1);
    }
    // Selecting an adapter asks its firmware version; a failed answer is
    // recorded although the selection itself succeeds.
    const LastError error = ReadLastError();
    if (result == 0 && error.code == 0) return true;
    if (Interrupted()) {
      Message("interrupted while " + setting.step);
      return false;
    }
    // One time-out ends the selection: an adapter that did not answer in a
    // second will not in the next.
    if (attempt >= retries_ || !Retryable(error) || TimedOut(error.message)) {
      Fail(setting.step);
      if (attempt < retries_ && !Retryable(error)) {
        Message("retrying cannot mend this failure, so spitool did not retry it");
      }
      return false;
    }
    if (!options_.quiet) {
      Message(setting.step + " failed (error " + std::to_string(error.code) + ": " + error.message +
              "); trying again (" + std::to_string(attempt + 1) + " of " +
              std::to_string(retries_) + ")");
    }
    RetryWait(attempt);
  }
}

bool Session::Select(const std::vector<Setting>& extra) {
  if (!Open()) return false;
  std::vector<Setting> settings = std::move(pending_);
  pending_.clear();
  settings.insert(settings.end(), extra.begin(), extra.end());
  for (const auto& setting : settings) {
    if (!SendSetting(setting)) {
      // A session that goes on (run --keep-going) sends what was in force
      // before again, so that a half-done selection cannot linger.
      pending_ = applied_;
      return false;
    }
    if (setting.name == "SPIPORT") selected_ = true;
    applied_.push_back(setting);
    const auto clock = setting.name == "SPICLOCK" ? ParseReal(setting.value) : std::nullopt;
    if (clock && *clock >= kUnlimitedClockKhz) {
      const std::string limit = spifns_stream_getvar(stream_, "SPIMAXCLOCK");
      Info(options_.quiet,
           "note: a clock of 2000 kHz or more selects delay 0, the adapter's fastest clock "
           "(4000 kHz), faster than the SPIMAXCLOCK limit (" +
               limit + " kHz)");
    }
  }
  return true;
}

std::optional<std::string> Session::SettingValue(const std::string& name) const {
  for (auto it = applied_.rbegin(); it != applied_.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

std::uint64_t Session::PlannedSelectExchanges() const {
  // Discovery asks the adapter for its id when the stream opens; each
  // setting is one exchange (selecting the adapter asks its version).
  return (stream_ < 0 ? 1 : 0) + pending_.size();
}

std::uint64_t Session::PlannedExchanges(const std::vector<RunSpan>& runs, bool write) const {
  return PlanTransfer(runs, write, kPacketsPerCall, !(write ? write_bits_sent_ : read_bits_sent_))
      .packets;
}

std::optional<std::pair<int, std::string>> Session::Probe(int port) const {
  int probe = -1;
  if (spifns_stream_init(&probe) != 0) return std::nullopt;
  spifns_clear_last_error();
  SpiAction action{};
  action.type = SpiAction::SetVar;
  action.name = "SPIPORT";
  const std::string value = std::to_string(port);
  action.value = value.c_str();
  spifns_stream_sequence(probe, &action, 1);
  const LastError error = ReadLastError();
  spifns_stream_close(probe);
  spifns_clear_last_error();
  return std::make_pair(error.code, error.message);
}

bool Session::Answers(int port) const {
  const auto result = Probe(port);
  return result && result->first == 0;
}

std::vector<Port> Session::RawPorts() const {
  std::vector<Port> ports;
  spifns_enumerate_ports(CollectPort, &ports);
  return ports;
}

std::vector<Port> Session::Ports() const {
  if (judged_ports_) return *judged_ports_;
  std::vector<Port> ports = RawPorts();
  // An adapter known by its port number may have an id below 32, or one
  // that another adapter has too, or it did not answer its id request.
  // When discovery failed no request, every one answered; when exactly one
  // is in doubt, the failure was its own; otherwise each is asked.
  std::vector<Port*> doubtful;
  for (auto& port : ports) {
    if (port.known_by_port) doubtful.push_back(&port);
  }
  if (discovery_code_ != 0 && doubtful.size() == 1) {
    doubtful.front()->answering = false;
  } else if (discovery_code_ != 0) {
    for (Port* port : doubtful) port->answering = Answers(port->number);
  }
  judged_ports_ = ports;
  return ports;
}

bool Session::Read(std::uint32_t address, std::uint32_t count, std::vector<std::uint16_t>& words,
                   const std::string& label, std::uint32_t packets_per_call, const BatchFn& batch) {
  words.assign(count, 0);
  return Transfer(SpiAction::Read, {{address, count, words.data()}}, packets_per_call, label,
                  batch);
}

bool Session::ReadRuns(const std::vector<WordRun>& runs, const std::string& label) {
  return Transfer(SpiAction::Read, runs, kPacketsPerCall, label, nullptr);
}

bool Session::WriteRuns(const std::vector<WordRun>& runs, const std::string& label) {
  return Transfer(SpiAction::Write, runs, kPacketsPerCall, label, nullptr);
}

namespace {

// The spans of `runs` that the plan's calls [first, last) move, merged
// where they touch.
void AddSpans(const std::vector<WordRun>& runs, const TransferPlan& plan, std::size_t first,
              std::size_t last, std::vector<RunSpan>& spans) {
  for (std::size_t c = first; c < last && c < plan.calls.size(); ++c) {
    for (const auto& action : plan.calls[c].actions) {
      const std::uint32_t address = runs[action.run].address + action.into;
      if (!spans.empty() && spans.back().address + spans.back().count == address) {
        spans.back().count += action.count;
      } else {
        spans.push_back({address, action.count});
      }
    }
  }
}

}  // namespace

std::string SpanText(const std::vector<RunSpan>& spans) {
  constexpr std::size_t kShownSpans = 4;
  std::string text;
  std::size_t words = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    words += spans[i].count;
    if (i < kShownSpans) {
      text += (i == 0 ? "" : ", ") + RangeText(spans[i].address, spans[i].count) + " (" +
              Words(spans[i].count) + ")";
    }
  }
  if (spans.size() > kShownSpans) {
    text += " and " + std::to_string(spans.size() - kShownSpans) + " more runs, " + Words(words) +
            " in all";
  }
  return text;
}

std::string PartialWriteText(const TransferReport& report) {
  std::string text = "write: the chip now holds part of the image; written: " +
                     (report.done.empty() ? std::string("nothing") : SpanText(report.done));
  if (!report.unsure.empty()) {
    text += "; perhaps written (the batch that failed): " + SpanText(report.unsure);
  }
  if (!report.not_done.empty()) text += "; not written: " + SpanText(report.not_done);
  return text;
}

bool Session::Transfer(SpiAction::SpiActionType type, const std::vector<WordRun>& runs,
                       std::uint32_t packets_per_call, const std::string& label,
                       const BatchFn& batch) {
  const bool reading = type == SpiAction::Read;
  const char* verb = reading ? "read" : "write";
  const std::uint64_t exchanges_before = EmulatedExchanges();
  std::vector<RunSpan> spans;
  std::uint32_t count = 0;
  for (const auto& run : runs) {
    spans.push_back({run.address, run.count});
    count += run.count;
  }
  bool& bits_sent = reading ? read_bits_sent_ : write_bits_sent_;
  const TransferPlan plan = PlanTransfer(spans, !reading, packets_per_call, !bits_sent);
  // Progress shows above eight packets' worth, however finely the words go.
  const std::uint32_t shown_above = reading ? kReadChunkWords : kWriteChunkWords;
  auto style =
      count > shown_above ? ChooseProgressStyle(stderr, options_.quiet) : ProgressStyle::Quiet;
  // A console that cannot redraw a line gets the plain lines instead.
  if (style == ProgressStyle::Bar && !TerminalRedraws(stderr)) style = ProgressStyle::Lines;
  Progress progress(label, count, style, stderr, TerminalColumns(stderr));
  const bool data_on_terminal =
      style == ProgressStyle::Bar && ChooseProgressStyle(stdout, false) == ProgressStyle::Bar;
  unsigned retries = 0;
  last_done_ = 0;
  last_report_ = {};
  stopped_ = false;
  std::uint32_t done = 0;
  // Where the chip stands when the transfer stops at call `c`.
  const auto report = [&](std::size_t c, bool unsure) {
    last_report_ = {};
    AddSpans(runs, plan, 0, c, last_report_.done);
    AddSpans(runs, plan, c, unsure ? c + 1 : c, last_report_.unsure);
    AddSpans(runs, plan, unsure ? c + 1 : c, plan.calls.size(), last_report_.not_done);
  };
  std::vector<SpiAction> actions;
  for (std::size_t c = 0; c < plan.calls.size(); ++c) {
    const PlannedCall& call = plan.calls[c];
    if (Interrupted()) {
      progress.Abandon();
      Message(label + ": interrupted after " + std::to_string(done) + " of " + Words(count));
      report(c, false);
      return false;
    }
    actions.clear();
    for (const auto& planned : call.actions) {
      SpiAction action{};
      action.type = type;
      action.address = runs[planned.run].address + planned.into;
      action.length = planned.count;
      action.data = runs[planned.run].words + planned.into;
      actions.push_back(action);
    }
    const std::uint32_t n = call.words;
    std::size_t call_runs = 0;
    for (std::size_t i = 0; i < call.actions.size(); ++i) {
      if (i == 0 || call.actions[i].run != call.actions[i - 1].run) ++call_runs;
    }
    const std::string what =
        call_runs == 1 ? std::string(verb) + " of " + Words(n) + " at " + Hex4(actions[0].address)
                       : std::string(verb) + " of " + Words(n) + " in " +
                             std::to_string(call_runs) + " runs from " + Hex4(actions[0].address);
    for (unsigned attempt = 0;; ++attempt) {
      int result;
      {
        // A Ctrl-C that ends the run inside this call leaves no time to say
        // where a write left the chip afterwards: the note says it already.
        std::string note = label + ": interrupted after " + std::to_string(done) + " of " +
                           Words(count) + ", while waiting for the adapter";
        if (!reading) {
          report(c, true);
          note += "\nspitool: " + PartialWriteText(last_report_);
          last_report_ = {};
        }
        AdapterWait wait(note);
        result = spifns_stream_sequence(stream_, actions.data(), static_cast<int>(actions.size()));
      }
      if (result == 0) break;
      bits_sent = false;  // the library sends them again after a failure
      const LastError error = ReadLastError();
      if (Interrupted()) {
        // The call waited out its time-out; what the user asked for is the
        // interruption, not that.
        progress.Abandon();
        Message(label + ": interrupted after " + std::to_string(done) + " of " + Words(count) +
                " (the adapter had not answered: error " + std::to_string(error.code) + ": " +
                error.message + ")");
        report(c, !reading);
        return false;
      }
      // A read record that the chip fails while its processor is stopped
      // fails again however often it is sent.
      const bool stopped_processor =
          reading && attempt < retries_ && error.code == SPIFNS_ERR_DEVICE_FAILED &&
          spifns_stream_halvane_xap_stopped(stream_) == SPIFNS_XAP_STOPPED;
      if (attempt >= retries_ || !Retryable(error) || stopped_processor) {
        progress.Abandon();
        std::string context = label + ": " + what + " failed";
        if (attempt > 0) context += " " + std::to_string(attempt + 1) + " times";
        if (done > 0) context += " after " + std::to_string(done) + " of " + Words(count);
        std::string detail;
        if (reading && error.code == SPIFNS_ERR_DEVICE_FAILED) {
          detail = "the chip failed the read record at " + Hex4(error.value);
        }
        FailWith(error, context, detail);
        if (attempt < retries_) {
          Message(stopped_processor
                      ? "the chip's processor is stopped (`spitool xap` says so); retrying the "
                        "read will not mend that, so spitool did not retry it"
                      : "retrying cannot mend this failure, so spitool did not retry it");
        }
        report(c, !reading);
        return false;
      }
      ++retries;
      if (!options_.quiet) {
        progress.Abandon();
        Message(label + ": " + what + " failed (error " + std::to_string(error.code) + ": " +
                error.message + "); " + (reading ? "reading" : "writing") + " it again (" +
                std::to_string(attempt + 1) + " of " + std::to_string(retries_) + ")");
      }
      // A busy or re-enumerating adapter needs a moment; a lost reply none.
      RetryWait(attempt);
    }
    bits_sent = true;
    done += n;
    last_done_ = done;
    if (batch) {
      // The words go where the bar is drawn, when both are the terminal.
      if (data_on_terminal) progress.Clear();
      for (const auto& action : actions) {
        if (!batch(action.address, action.data, action.length)) {
          progress.Abandon();
          stopped_ = true;
          report(c + 1, false);
          return false;
        }
      }
    }
    progress.Update(done);
  }
  last_report_ = {};
  AddSpans(runs, plan, 0, plan.calls.size(), last_report_.done);
  last_transfer_exchanges_ = EmulatedExchanges() - exchanges_before;
  const std::string retried =
      retries == 0 ? "" : ", " + std::to_string(retries) + (retries == 1 ? " retry" : " retries");
  if (style != ProgressStyle::Quiet) {
    progress.Finish(retried);
  } else if (retries != 0) {
    Info(options_.quiet, label + ": " + Words(count) + (reading ? " read" : " written") + retried);
  }
  return true;
}

bool Session::GetVar(const std::string& name, std::string& value) {
  for (unsigned attempt = 0;; ++attempt) {
    spifns_clear_last_error();
    {
      AdapterWait wait("interrupted while reading " + name + " (the adapter had not answered)");
      value = spifns_stream_getvar(stream_, name.c_str());
    }
    const LastError error = ReadLastError();
    if (error.code == 0) return true;
    if (Interrupted()) {
      Message("interrupted while reading " + name);
      return false;
    }
    if (attempt >= retries_ || !Retryable(error) || TimedOut(error.message)) {
      Fail("cannot read " + name);
      return false;
    }
    RetryWait(attempt);
  }
}

int Session::Fail(const std::string& context, const std::string& detail) {
  return FailWith(ReadLastError(), context, detail);
}

int Session::FailWith(const LastError& error, const std::string& context,
                      const std::string& detail) {
  std::string text = context;
  if (error.code != 0) {
    text += ": error " + std::to_string(error.code) + ": " + error.message;
    if (!detail.empty()) {
      text += " (" + detail + ")";
    } else if (error.value != 0) {
      text += " (value " + Hex4(error.value) + ")";
    }
  }
  Message(text);
  RecordFailure(error.code != 0 ? std::optional<int>(error.code) : std::nullopt,
                error.code != 0 ? error.message : context, context);
  if (error.code != 0) Hint(error.code, error.message);
  return kExitFailure;
}

void Session::Hint(int code, const std::string& message) {
  if (stream_ >= 0 && RawPorts().empty()) {
    NoAdapterHint();
    return;
  }
  const std::string silent =
      "the adapter is present but does not answer: no reply within the " +
      std::to_string(kExchangeTimeoutSeconds) +
      " s time-out, as when its driver is stopped or hung; `spitool ports` shows it";
  const FailureCause cause = ClassifyFailure(code, message);
  switch (cause) {
    case FailureCause::kBusy:
      Message(
          "another program has the adapter open: wait until it is done, or end it, and try "
          "again");
      return;
    case FailureCause::kUnknownId:
      Message("no adapter answers to that port or id; `spitool ports` lists the adapters present");
      return;
    case FailureCause::kTimedOut:
      Message(silent);
      return;
    case FailureCause::kIoError:
      Message(
          "the adapter's driver reported an I/O error; if it goes on, unplug the adapter and "
          "plug it in again");
      return;
    case FailureCause::kLockUnavailable:
      // The library's text names the lock or its place and what to do; the
      // adapter was not asked, so there is nothing of it to check.
      return;
    case FailureCause::kConnectionLost:
    case FailureCause::kUnrecognised:
      break;
    case FailureCause::kOther:
      return;
  }
  if (!selected_) return;
  const bool lost = cause == FailureCause::kConnectionLost;
  // The driver's end went away: is the adapter still there?
  switch (CheckPresence()) {
    case Presence::kGone:
      Message("the adapter was unplugged; `spitool ports` lists what is present");
      return;
    case Presence::kSilent:
      if (TimedOut(presence_message_)) {
        Message(silent);
      } else if (lost) {
        Message(
            "the connection to the adapter's driver was lost, and its driver takes no "
            "requests now (error " +
            std::to_string(presence_code_) + ": " + presence_message_ +
            "): the driver may have stopped");
      }
      return;
    case Presence::kAnswering:
      if (lost)
        Message(
            "the connection to the adapter's driver was lost; the adapter answers again now, "
            "so the command may be tried again");
      return;
  }
}

Session::Presence Session::CheckPresence() {
  // Asked on a stream of its own, so that the session's stream and what was
  // set on it stay as they are; the port list is the one discovered at the
  // start, whose device the adapter had.
  const auto port = ParseNumber(spifns_stream_getvar(stream_, "SPIPORT"), 31);
  spifns_clear_last_error();
  if (!port) return Presence::kAnswering;
  const auto result = Probe(static_cast<int>(*port));
  if (!result || result->first == 0) return Presence::kAnswering;
  presence_code_ = result->first;
  presence_message_ = result->second;
  return DeviceGone(result->second) ? Presence::kGone : Presence::kSilent;
}

}  // namespace spitool
