// Bad input at the exported interface, each with the error it gets: null
// pointers, stream handles out of range, every variable with good and bad
// values, oversized HVCMDs and sequences, malformed mapping files, and
// malformed or missing replies of the adapter. The test asserts the code and
// the result of every case; with LODERA_BAD_INPUTS_TABLE set to a path it also
// writes the cases as the rows of a markdown table (the table in
// docs/reliability.md is made from it).
//
// Every case runs in a child process of its own, with its own emulator and
// stream, so that a case that crashes the library fails that row (and only
// that row) instead of ending the whole table.
#include <lodera/spifns.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator.h"
#include "faults.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

using ::tovik::emu::FaultKind;
using ::tovik::emu::FaultPlan;

// What one call left behind, rebuilt in the parent from the child's file. Only the code and the
// result are compared with the case; value and message go into the table, and the message also
// into the failure text.
struct Outcome {
  std::string result;  // what the call returned, as text
  // 0 means no error. The test body puts -1 here when a child left no readable file, a code that
  // no case expects.
  int code = 0;
  unsigned value = 0;
  std::string message;
};

// One row of the table. The input text is only a label for failure messages and the table; what is
// really called is decided by the closure alone, so the two have to be changed together.
struct Case {
  const char* group;
  std::string input;
  // Called only by RunCase in the child, on the fixture that the child's own SetUp built.
  std::function<std::string()> run;  // returns the call's result as text
  int code;                          // the code it must leave (0: none)
  std::string result;                // and the result it must return
};

// A seed whose first draw at adapter index `index` is `kind`.
std::uint64_t SeedFor(FaultKind kind, std::uint64_t index) {
  // The search has no upper limit, so a kind that Draw does not produce with these settings would
  // loop forever. The 1.0 here corresponds to the ":1" that the cases append to the seed in their
  // "faults" command.
  for (std::uint64_t seed = 0;; ++seed) {
    FaultPlan plan;
    plan.Configure(seed, 1.0, index);
    if (plan.Draw() == kind) return seed;
  }
}

// Only the pointers are stored, so name and value must live until the sequence has run; the
// callers pass string literals or null. Null goes through unchanged, which is what two of the
// null-pointer cases rely on.
SpiAction SetVar(const char* name, const char* value) {
  SpiAction a{};
  a.type = SpiAction::SetVar;
  a.name = name;
  a.value = value;
  return a;
}

// The type is a plain int so that a case can pass values such as 3 and -1 that are no ordinary
// action. A null data pointer or an oversized length is passed on as it is, for the library to
// judge.
SpiAction Transfer(int type, std::uint32_t address, std::uint32_t length, unsigned short* data) {
  SpiAction a{};
  a.type = static_cast<SpiAction::SpiActionType>(type);
  a.address = address;
  a.length = length;
  a.data = data;
  return a;
}

// Keeps a text inside one table cell: a bare pipe would start a new column and a line break would
// end the row. "a|b" becomes "a\|b", and a line break becomes the two characters \n.
std::string Markdown(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// What a case left, as the child that ran it writes it for the parent: the
// result, the code and the value on lines of their own, then the message (which
// may hold line breaks) up to the end of the file.
void WriteOutcome(const std::string& path, const std::string& result, const Outcome& o) {
  // The result must not hold a line break, because ReadOutcome takes exactly one line for it. A
  // refused handle gives "1", "262" and the value on three lines, then the message.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << result << "\n" << o.code << "\n" << o.value << "\n" << o.message;
}

bool ReadOutcome(const std::string& path, std::string& result, Outcome& o) {
  std::ifstream in(path, std::ios::binary);
  // There is no file when the child ended before it reached WriteOutcome, for example by crashing
  // in the call.
  if (!in) return false;
  std::string code;
  std::string value;
  // An empty line still counts as read; only a file that ends too early fails here, and the test
  // body then treats the case as crashed.
  if (!std::getline(in, result) || !std::getline(in, code) || !std::getline(in, value)) {
    return false;
  }
  o.code = std::stoi(code);
  o.value = static_cast<unsigned>(std::stoul(value));
  // Takes the rest of the stream byte by byte, so spaces and line breaks in the message survive;
  // an empty message is fine.
  o.message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The fixture is built once in the parent and again in every child, so the cases share no stream,
// last error or emulator state. A case may therefore leave the library changed without affecting
// the next row.
class BadInputs : public testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    // Ports 0, 1 and 2 in this order. Most cases use port 0, which the control commands call
    // tovik00; port 2 has the older firmware that the cases expecting 520 need.
    emu_ = StartEmulator(*env_, {"id=1000", "id=2000", "id=3000,fw=0x0104"});
    emu_->KeepLog(false);
    // Comes last because it needs the running emulator. A fatal failure in it makes the test
    // framework skip the test body.
    Open();
  }
  void TearDown() override { Finish(); }

  // Closes the stream, stops the emulator and removes the environment: the
  // child of a case does this itself before it exits.
  void Finish() {
    // The stream is closed while its emulator still runs, and the emulator goes before the
    // environment it was started in. Since h_ is set to -1 and both holders are emptied, a second
    // call does nothing.
    if (h_ >= 0) spifns_stream_close(h_);
    h_ = -1;
    emu_.reset();
    env_.reset();
  }

  // Runs one case in this process (the child) and writes its outcome.
  void RunCase(Case& c, const std::string& outcome_path) {
    // Cleared so that a saved outcome is used only if this very case stores one.
    restore_ = false;
    // Drops whatever the set-up left, so that a case expecting 0 proves that its own call left no
    // error.
    spifns_clear_last_error();
    const std::string result = c.run();
    Outcome o;
    const char* message = nullptr;
    o.code = spifns_get_last_error32(&o.value, &message);
    // A null message becomes an empty text, since a std::string must not be built from a null
    // pointer.
    o.message = message != nullptr ? message : "";
    // A case that cleaned up after its call has saved the error beforehand; the values just read
    // may describe the clean-up instead.
    if (restore_) {
      o.code = saved_.code;
      o.value = saved_.value;
      o.message = saved_.message;
    }
    // The folder is a fresh temporary one in every run.
    const std::string documents = env_->documents_dir();
    // Replaces each occurrence of the path, so the table is the same in every run: the path
    // followed by "/tovikmap.txt" becomes "DOCUMENTS/tovikmap.txt". The loop ends because the
    // replacement does not contain the path; an empty path would match forever.
    for (std::size_t at; (at = o.message.find(documents)) != std::string::npos;) {
      o.message.replace(at, documents.size(), "DOCUMENTS");
    }
    WriteOutcome(outcome_path, result, o);
  }

  void Open() {
    // The state that the cases start from: a stream in h_, port 0 selected and HVCMDs initialised.
    // The HVCMD cases that use h_ without an init of their own depend on the last step.
    ASSERT_EQ(spifns_stream_init(&h_), 0);
    ASSERT_EQ(Seq({SetVar("SPIPORT", "0")}), "0");
    ASSERT_EQ(spifns_stream_hvcmd_init(h_, 1, 2), 0);
  }
  // Keeps the calling thread's last error as the case's outcome: closing a
  // stream, which a case may do to clean up, clears it.
  void Keep() {
    unsigned value = 0;
    const char* message = nullptr;
    const int code = spifns_get_last_error32(&value, &message);
    // The message is copied into a string here, before the close that follows can change the
    // library's text.
    saved_ = {code, value, message};
    restore_ = true;
  }
  // Returns the call's result as text. The default -2 stands for the fixture's own stream; -1
  // could not serve, because cases pass it as a bad handle. For the same reason -2 itself cannot
  // be tested through this helper.
  std::string Seq(std::vector<SpiAction> actions, int handle = -2) {
    return std::to_string(spifns_stream_sequence(handle == -2 ? h_ : handle, actions.data(),
                                                 static_cast<int>(actions.size())));
  }
  std::string Control(const std::string& line) { return emu_->Control(line); }
  // Counts the first adapter only, so SendingNothing is meaningful just for calls on a stream that
  // has port 0 selected.
  std::uint64_t Exchanges() { return emu_->Stats("tovik00").exchanges; }
  // The call's result, followed by the exchanges it made when it made any:
  // for the cases that must send nothing.
  std::string SendingNothing(const std::function<std::string()>& call) {
    // The count is taken right before the call, which leaves out the exchanges of the set-up. A
    // refused call that still sent two exchanges would return "1 after 2 exchanges" and so fail
    // the comparison with "1".
    const std::uint64_t before = Exchanges();
    std::string result = call();
    const std::uint64_t sent = Exchanges() - before;
    if (sent != 0) result += " after " + std::to_string(sent) + " exchanges";
    return result;
  }
  // A sequence with one action on a new stream of its own, closed afterwards.
  std::string OnNewStream(const std::vector<SpiAction>& actions) {
    // The new stream has no port selected, which is how the cases without an adapter get their
    // state. Keep has to come before the close.
    int h = -1;
    if (spifns_stream_init(&h) != 0) return "init failed";
    std::string r = Seq(actions, h);
    Keep();
    spifns_stream_close(h);
    return r;
  }
  // A stream opened with `map` as the mapping file, then SPIPORT 0 set.
  std::string WithMapping(const std::string& map) {
    // The usual stream is closed first, then the file is written, so that the stream opened below
    // is the one that meets the mapping.
    spifns_stream_close(h_);
    env_->WriteDocument("tovikmap.txt", map);
    spifns_clear_last_error();
    int h = -1;
    std::string r = std::to_string(spifns_stream_init(&h));
    // Tells a file refused at init from one that is accepted but leads nowhere. "x=1" fails the
    // init and gives "1"; "0=999" opens the stream and fails at the port, giving "init 0, SPIPORT
    // 0: 1".
    if (r == "0") r = "init 0, SPIPORT 0: " + Seq({SetVar("SPIPORT", "0")}, h);
    Keep();
    if (h >= 0) spifns_stream_close(h);
    // Must go before the usual stream is opened again, or that stream would meet the bad mapping
    // too.
    std::remove((env_->documents_dir() + "/tovikmap.txt").c_str());
    // The next case gets the usual stream.
    spifns_stream_init(&h_);
    SpiAction select = SetVar("SPIPORT", "0");
    spifns_stream_sequence(h_, &select, 1);
    return r;
  }

  std::vector<Case> Cases();

  std::optional<TestEnvironment> env_;
  std::unique_ptr<::tovik::emu::Emulator> emu_;
  // -1 means that no stream is open.
  int h_ = -1;
  struct Saved {
    int code;
    unsigned value;
    std::string message;
  } saved_{};
  // Set together with saved_, and tells RunCase to report saved_ instead of the current last
  // error.
  bool restore_ = false;
};

// Only builds the list; no call is made until a closure runs. The order and number of cases must
// be the same in parent and child, because the index names the outcome file and the child finds
// its case by its place among the death tests.
std::vector<Case> BadInputs::Cases() {
  std::vector<Case> cases;
  auto add = [&](const char* group, std::string input, std::function<std::string()> run, int code,
                 std::string result) {
    cases.push_back(Case{group, std::move(input), std::move(run), code, std::move(result)});
  };
  // Static because the closures run after this function has returned, and they can use the buffers
  // without capturing them.
  static unsigned short words[1024];
  // Longer than the largest transfer asked for below, 0x10000 or 65536 words, so the buffer itself
  // is never the reason for a failure.
  static std::vector<unsigned short> big(70000);

  // Null pointers where the interface allows them.
  add(
      "null pointer", "spifns_get_last_error(NULL, NULL) after a failure",
      [] {
        spifns_stream_close(-1);
        spifns_sequence(nullptr, 0);  // no legacy stream: 262
        return std::to_string(spifns_get_last_error(nullptr, nullptr));
      },
      262, "262");
  add(
      "null pointer", "spifns_get_last_error32(NULL, NULL), no error",
      [] { return std::to_string(spifns_get_last_error32(nullptr, nullptr)); }, 0, "0");
  add(
      "null pointer", "spifns_getvarlist(NULL, NULL)",
      [] {
        spifns_getvarlist(nullptr, nullptr);
        // "-" stands for the result of a call that returns nothing; in such rows only the code
        // tells something.
        return std::string("-");
      },
      0, "-");
  add(
      "null pointer", "spifns_stream_getvar(h, NULL)",
      [this] { return std::string("\"") + spifns_stream_getvar(h_, nullptr) + "\""; }, 0, "\"\"");
  add(
      "null pointer", "spifns_stream_sequence(h, NULL, 0)",
      [this] { return std::to_string(spifns_stream_sequence(h_, nullptr, 0)); }, 0, "0");
  add(
      "null pointer", "set-variable action with name NULL",
      [this] { return Seq({SetVar(nullptr, "1")}); }, 1, "1");
  add(
      "null pointer", "set-variable action SPICLOCK with value NULL",
      [this] { return Seq({SetVar("SPICLOCK", nullptr)}); }, 1, "1");
  add(
      "null pointer", "spifns_stream_hvcmd_cmd(h, NULL, 0, 1)",
      [this] { return std::to_string(spifns_stream_hvcmd_cmd(h_, nullptr, 0, 1)); }, 0, "0");
  add(
      "null pointer", "spifns_stream_command(h, NULL)",
      [this] {
        return spifns_stream_command(h_, nullptr) == nullptr ? std::string("NULL") : "text";
      },
      0, "NULL");
  add(
      "null pointer", "spifns_stream_set_debug_callback(h, NULL, NULL)",
      [this] {
        spifns_stream_set_debug_callback(h_, nullptr, nullptr);
        return std::string("-");
      },
      0, "-");
  add(
      "null pointer", "spifns_enumerate_ports(NULL, NULL)",
      [] {
        spifns_enumerate_ports(nullptr, nullptr);
        return std::string("-");
      },
      0, "-");
  add(
      "null pointer", "spifns_stream_get_device_id(h, NULL, 0)",
      [this] { return std::to_string(spifns_stream_get_device_id(h_, nullptr, 0)); }, 0, "0");
  add(
      "null pointer", "spifns_set_debug_callback(NULL) with no legacy stream",
      [] {
        spifns_set_debug_callback(nullptr);
        return std::string("-");
      },
      262, "-");
  // Null where the call would read or write through the pointer: refused,
  // and nothing reaches the adapter.
  add(
      "null pointer", "spifns_stream_init(NULL)",
      [] {
        // A refused init must not leave a stream that nobody has a handle for. If the count
        // changed, the result becomes "1, a stream opened" and the case fails.
        const int before = spifns_count_streams();
        std::string r = std::to_string(spifns_stream_init(nullptr));
        if (spifns_count_streams() != before) r += ", a stream opened";
        return r;
      },
      1, "1");
  add(
      "null pointer", "spifns_stream_sequence(h, NULL, 2)",
      [this] {
        return SendingNothing(
            [this] { return std::to_string(spifns_stream_sequence(h_, nullptr, 2)); });
      },
      1, "1");
  add(
      "null pointer", "spifns_sequence(NULL, 1) on the legacy stream",
      [this] {
        if (spifns_init() != 0) return std::string("init failed");
        std::string r = std::to_string(spifns_sequence(nullptr, 1));
        // Saved before the legacy stream is closed, so that the clean-up cannot replace the error
        // of the sequence.
        Keep();
        spifns_close();
        return r;
      },
      1, "1");
  add(
      "null pointer", "read of 4 words with data NULL",
      [this] {
        return SendingNothing(
            [this] { return Seq({Transfer(SpiAction::Read, 0x10, 4, nullptr)}); });
      },
      1, "1");
  add(
      "null pointer", "write of 4 words with data NULL",
      [this] {
        return SendingNothing(
            [this] { return Seq({Transfer(SpiAction::Write, 0x10, 4, nullptr)}); });
      },
      1, "1");
  // The first read is valid, yet it must not be sent either: the expected "1" without exchanges
  // means that the whole sequence is checked before its first action goes out.
  add(
      "null pointer", "a read, then a read of 4 words with data NULL (action 1)",
      [this] {
        return SendingNothing([this] {
          return Seq({Transfer(SpiAction::Read, 0x10, 4, words),
                      Transfer(SpiAction::Read, 0x20, 4, nullptr)});
        });
      },
      1, "1");
  // With no words to move the pointer is not needed, so null is accepted here, unlike in the reads
  // of 4 words above.
  add(
      "null pointer", "read of 0 words with data NULL",
      [this] { return Seq({Transfer(SpiAction::Read, 0x10, 0, nullptr)}); }, 0, "0");
  add(
      "null pointer", "spifns_stream_hvcmd_cmd(h, NULL, 4, 1)",
      [this] {
        return SendingNothing(
            [this] { return std::to_string(spifns_stream_hvcmd_cmd(h_, nullptr, 4, 1)); });
      },
      1, "1");

  // Stream handles.
  for (int handle : {-1, 32, 1000, INT_MIN, INT_MAX}) {
    // -1 and 32 lie just outside the accepted handles, and INT_MIN and INT_MAX are the extremes,
    // which would show up a check that overflows or tests one side only.
    add(
        "handle", "spifns_stream_sequence(" + std::to_string(handle) + ", one read)",
        [this, handle] {
          unsigned short w = 0;
          return Seq({Transfer(SpiAction::Read, 0, 1, &w)}, handle);
        },
        262, "1");
  }
  add(
      "handle", "spifns_stream_sequence on a closed handle",
      [this] {
        // The handle was valid a moment ago and h still holds its number; closing must make it as
        // invalid as one that was never opened.
        int h = -1;
        spifns_stream_init(&h);
        spifns_stream_close(h);
        return Seq({SetVar("SPIPORT", "0")}, h);
      },
      262, "1");
  add(
      "handle", "spifns_stream_hvcmd_init(32, 1, 2)",
      [] { return std::to_string(spifns_stream_hvcmd_init(32, 1, 2)); }, 262, "1");
  add(
      "handle", "spifns_stream_hvcmd_cmd(-1, words, 1, 1)",
      [] { return std::to_string(spifns_stream_hvcmd_cmd(-1, words, 1, 1)); }, 262, "1");
  add(
      "handle", "spifns_stream_halvane_xap_stopped(32)",
      [] { return std::to_string(spifns_stream_halvane_xap_stopped(32)); }, 262, "-1");
  add(
      "handle", "spifns_stream_getvar(32, \"SPIPORT\")",
      [] { return std::string("\"") + spifns_stream_getvar(32, "SPIPORT") + "\""; }, 262, "\"\"");
  add(
      "handle", "spifns_stream_command(32, \"DFU\")",
      [] { return spifns_stream_command(32, "DFU") == nullptr ? std::string("NULL") : "text"; },
      262, "NULL");
  add(
      "handle", "spifns_stream_get_device_id(-1, buffer, 32)",
      [] {
        char buffer[32];
        return std::to_string(spifns_stream_get_device_id(-1, buffer, 32));
      },
      262, "1");
  add(
      "handle", "spifns_sequence (legacy) before spifns_init",
      [] {
        // Relies on the child being a fresh process: the fixture opens only a handle-based stream,
        // so no legacy stream exists here.
        SpiAction a = SetVar("SPIPORT", "0");
        return std::to_string(spifns_sequence(&a, 1));
      },
      262, "1");

  // Every variable, with good and bad values (on a stream with port 0).
  struct Var {
    const char* name;
    const char* value;
    int code;
    const char* result;
  };
  // Expected code and result for each setting. SPIPORT takes a port number or an adapter id, so
  // "1" and "2000" both succeed while "99" matches neither and gives 514. SPIMUL accepts -1 to 16
  // and refuses -2 and 17. Values that are not numbers, and unknown names, are expected to pass
  // without an error.
  const Var vars[] = {
      {"SPIPORT", "1", 0, "0"},         {"SPIPORT", "2000", 0, "0"},
      {"SPIPORT", "99", 514, "1"},      {"SPIPORT", "abc", 0, "0"},
      {"SPIPORT", "", 0, "0"},          {"SPIPORT", "-1", 514, "1"},
      {"TOVIKMODE", "JTAG", 0, "0"},    {"TOVIKMODE", "spi", 0, "0"},
      {"TOVIKMODE", "USB", 0, "0"},     {"SPI_DELAY", "37", 0, "0"},
      {"SPI_DELAY", "65535", 0, "0"},   {"SPI_DELAY", "70000", 0, "0"},
      {"SPI_DELAY", "-1", 0, "0"},      {"SPI_DELAY", "abc", 0, "0"},
      {"SPICLOCK", "1000", 0, "0"},     {"SPICLOCK", "0", 0, "0"},
      {"SPICLOCK", "-5", 0, "0"},       {"SPICLOCK", "abc", 0, "0"},
      {"SPICLOCK", "1e308", 0, "0"},    {"SPIMUL", "16", 0, "0"},
      {"SPIMUL", "-1", 0, "0"},         {"SPIMUL", "17", 1, "1"},
      {"SPIMUL", "-2", 1, "1"},         {"SPIMUL", "abc", 0, "0"},
      {"SPICMDBITS", "0x12", 0, "0"},   {"SPICMDBITS", "abc", 0, "0"},
      {"SPICMDREADBITS", "-1", 0, "0"}, {"SPICMDWRITEBITS", "0x1FFFF", 0, "0"},
      {"SPIMAXCLOCK", "500", 0, "0"},   {"SPIMAXCLOCK", "0", 0, "0"},
      {"SPIMAXCLOCK", "abc", 0, "0"},   {"spiclock", "1000", 0, "0"},
      {"NOSUCHVAR", "1", 0, "0"},       {"", "", 0, "0"},
  };
  for (const Var& v : vars) {
    // The closure copies v, because the table and the loop variable are gone when it runs; the
    // pointers in it refer to string literals.
    add(
        "variable", std::string(v.name) + " = \"" + v.value + "\"",
        [this, v] {
          std::string r = Seq({SetVar(v.name, v.value)});
          SpiAction back[] = {SetVar("SPIPORT", "0"), SetVar("SPIMUL", "0"),
                              SetVar("TOVIKMODE", "SPI"), SetVar("SPIMAXCLOCK", "1070")};
          // Put the stream back as it was, keeping this case's last error.
          unsigned value = 0;
          const char* message = nullptr;
          const int code = spifns_get_last_error32(&value, &message);
          // Copied before the restoring sequence below, which may change the library's last error
          // and its text.
          const std::string text = message;
          // The 4 must match the number of actions in back.
          spifns_stream_sequence(h_, back, 4);
          saved_ = {code, value, text};
          restore_ = true;
          return r;
        },
        v.code, v.result);
  }
  for (const char* name : {"SPI_DELAY", "SPICLOCK", "SPIMUL", "TOVIKMODE"}) {
    // The code depends on the variable: 514 for SPIMUL, 260 for TOVIKMODE and 258 for SPI_DELAY
    // and SPICLOCK.
    add(
        "variable", std::string(name) + " = \"1\" with no adapter selected",
        [this, name] { return OnNewStream({SetVar(name, "1")}); },
        std::string(name) == "SPIMUL"      ? 514
        : std::string(name) == "TOVIKMODE" ? 260
                                           : 258,
        "1");
  }
  // The same setting succeeds on port 0 in the table above, so the 520 comes from the firmware of
  // port 2 and not from the value.
  add(
      "variable", "SPICMDBITS = \"0x12\" on firmware 1.4",
      [this] {
        return OnNewStream({SetVar("SPIPORT", "2"), SetVar("SPICMDBITS", "0x12")});
      },
      520, "1");

  // Sizes: HVCMDs and sequences.
  add(
      "size", "HVCMD of 508 words",
      [this] {
        // The result is "0" only if both calls return 0. The operator does not fix which call runs
        // first, but Open has already initialised HVCMDs on this stream.
        return std::to_string(spifns_stream_hvcmd_init(h_, 1, 2) |
                              spifns_stream_hvcmd_cmd(h_, big.data(), 508, 1));
      },
      0, "0");
  // One word more than the largest HVCMD that is accepted: 508 passes, 509 is refused.
  add(
      "size", "HVCMD of 509 words",
      [this] { return std::to_string(spifns_stream_hvcmd_cmd(h_, big.data(), 509, 1)); }, 1, "1");
  add(
      "size", "HVCMD of 65535 words",
      [this] { return std::to_string(spifns_stream_hvcmd_cmd(h_, big.data(), 65535, 0)); }, 1, "1");
  add(
      "size", "HVCMD init on firmware 1.4",
      [this] {
        int h = -1;
        spifns_stream_init(&h);
        Seq({SetVar("SPIPORT", "2")}, h);
        std::string r = std::to_string(spifns_stream_hvcmd_init(h, 1, 2));
        Keep();
        spifns_stream_close(h);
        return r;
      },
      520, "1");
  // The first address that does not fit in 16 bits. A bad address gives 265, while a length of
  // 0x10000 in a case below gives 266.
  add(
      "size", "read at address 0x10000",
      [this] { return Seq({Transfer(SpiAction::Read, 0x10000, 1, words)}); }, 265, "1");
  add(
      "size", "write at address 0xFFFFFFFF",
      [this] { return Seq({Transfer(SpiAction::Write, 0xFFFFFFFFu, 1, words)}); }, 265, "1");
  add(
      "size", "read of 0x10000 words",
      [this] { return Seq({Transfer(SpiAction::Read, 0, 0x10000, big.data())}); }, 266, "1");
  // Both numbers are the largest that are accepted. The first word comes from 0xFFFF and the other
  // 65534 from 0x0000 to 0xFFFD, so passing the end of the address range is no error.
  add(
      "size", "read of 65535 words at 0xFFFF (wraps)",
      [this] { return Seq({Transfer(SpiAction::Read, 0xFFFF, 0xFFFF, big.data())}); }, 0, "0");
  // Actions of an unknown type are expected to be passed over, leaving the sequence successful.
  add(
      "size", "action of type 3, and of type -1",
      [this] {
        return Seq({Transfer(3, 0, 1, words), Transfer(-1, 0, 1, words)});
      },
      0, "0");
  // A negative count is treated like an empty sequence, so the null pointer does not matter.
  add(
      "size", "sequence count -5",
      [this] { return std::to_string(spifns_stream_sequence(h_, nullptr, -5)); }, 0, "0");

  // Mapping files (tovikmap.txt in the common documents folder).
  struct Map {
    const char* text;
    // The label for the table, since the text itself may be just a line break or too long to read.
    const char* shown;
    int code;
    const char* result;
  };
  // One bad line refuses the whole file, even after two good ones, and the init then fails with
  // 514. A last line without a line break is accepted. The long line would be port 0 with a number
  // padded by zeros, but it is refused for its length.
  const Map maps[] = {
      {"0=2000\n", "0=2000", 0, "init 0, SPIPORT 0: 0"},
      {"0=999\n", "0=999 (no such adapter)", 514, "init 0, SPIPORT 0: 1"},
      {"x=1\n", "x=1", 514, "1"},
      {"32=1000\n", "32=1000 (port out of range)", 514, "1"},
      {"0 1000\n", "0 1000 (no =)", 514, "1"},
      {"\n", "an empty line", 514, "1"},
      {"0=1000\n1=2000\n#\n", "a comment line after two good ones", 514, "1"},
      {"0=1000", "0=1000 without a line break", 0, "init 0, SPIPORT 0: 0"},
      {"0=00000000000000000000000000000000000000000000000000000000000001000\n",
       "a line of 68 characters", 514, "1"},
      {"0=abc\n", "0=abc", 0, "init 0, SPIPORT 0: 0"},
  };
  for (const Map& m : maps) {
    add(
        "mapping file", m.shown, [this, m] { return WithMapping(m.text); }, m.code, m.result);
  }

  // Malformed, missing and failed replies.
  add(
      "reply", "adapter unplugged: one read",
      [this] {
        // The cases of this group share one pattern: switch a fault on, make one call, switch it
        // off. The switch talks to the emulator and not to the library, so the error of the call
        // is still the last one when RunCase reads it.
        Control("unplug tovik00");
        std::string r = Seq({Transfer(SpiAction::Read, 0, 1, words)});
        Control("replug tovik00");
        return r;
      },
      515, "1");
  add(
      "reply", "open refused (busy)",
      [this] {
        // The seed is chosen so that the very first draw is a refusal, which makes a random fault
        // source hit this read predictably.
        Control("faults tovik00 " + std::to_string(SeedFor(FaultKind::kRefuse, 0)) + ":1");
        std::string r = Seq({Transfer(SpiAction::Read, 0, 1, words)});
        Control("faults tovik00 off");
        return r;
      },
      515, "1");
  add(
      "reply", "connection closed instead of the reply",
      [this] {
        Control("faults tovik00 " + std::to_string(SeedFor(FaultKind::kDrop, 0)) + ":1");
        std::string r = Seq({Transfer(SpiAction::Read, 0, 1, words)});
        Control("faults tovik00 off");
        return r;
      },
      516, "1");
  add(
      "reply", "driver status EIO",
      [this] {
        Control("io-error tovik00 5");
        std::string r = Seq({Transfer(SpiAction::Read, 0, 1, words)});
        Control("io-error tovik00 0");
        return r;
      },
      516, "1");
  add(
      "reply", "no reply within 1000 ms",
      [this] {
        // Longer than the 1000 ms limit, so the reply comes too late, yet short enough not to slow
        // the test much.
        Control("stall tovik00 1100");
        std::string r = Seq({Transfer(SpiAction::Read, 0, 1, words)});
        Control("stall tovik00 0");
        return r;
      },
      516, "1");
  add(
      "reply", "the read at 0x001E answered 0x0101 (it covers the failing 0x0020)",
      [this] {
        // The first read covers 0x10 to 0x13 and misses the failing word; the second covers 0x1E
        // to 0x21 and includes 0x20, so the sequence fails at its second action.
        Control("fail-read tovik00 0x20");
        std::string r = Seq(
            {Transfer(SpiAction::Read, 0x10, 4, words), Transfer(SpiAction::Read, 0x1E, 4, words)});
        Control("fail-read tovik00 off");
        return r;
      },
      517, "1");
  add(
      "reply", "read record cut short",
      [this] {
        Control("faults tovik00 " + std::to_string(SeedFor(FaultKind::kShort, 0)) + ":1");
        std::string r = Seq({Transfer(SpiAction::Read, 0x40, 8, words)});
        Control("faults tovik00 off");
        return r;
      },
      517, "1");
  add(
      "reply", "processor-state answer code 0x0500",
      [this] {
        Control("bad-echo tovik00 on");
        // Failure shows as -1 here and not as 1, as in the bad-handle case of the same call.
        std::string r = std::to_string(spifns_stream_halvane_xap_stopped(h_));
        Control("bad-echo tovik00 off");
        return r;
      },
      517, "-1");
  add(
      "reply", "processor-state answer cut short",
      [this] {
        Control("faults tovik00 " + std::to_string(SeedFor(FaultKind::kShort, 0)) + ":1");
        std::string r = std::to_string(spifns_stream_halvane_xap_stopped(h_));
        Control("faults tovik00 off");
        return r;
      },
      517, "-1");
  add(
      "reply", "HVCMD answered 0x4101 (not initialised), check 1",
      [this] {
        return [&] {
          int h = -1;
          spifns_stream_init(&h);
          // Uses port 1 because Open has already initialised HVCMDs on port 0; no init is made
          // here, which is what provokes the answer.
          Seq({SetVar("SPIPORT", "1")}, h);
          const std::string r = std::to_string(spifns_stream_hvcmd_cmd(h, words, 2, 1));
          Keep();
          spifns_stream_close(h);
          return r;
        }();
      },
      517, "1");
  add(
      "reply", "HVCMD answer cut short, check 1",
      [this] {
        // Done before the fault is switched on; otherwise the init would use up the first draw and
        // the short answer would hit it instead of the HVCMD.
        spifns_stream_hvcmd_init(h_, 1, 2);
        Control("faults tovik00 " + std::to_string(SeedFor(FaultKind::kShort, 0)) + ":1");
        std::string r = std::to_string(spifns_stream_hvcmd_cmd(h_, words, 4, 1));
        Control("faults tovik00 off");
        return r;
      },
      517, "1");
  return cases;
}

// The case runs in a child of the threadsafe death-test style: the child runs
// this test again from the start, skips the death tests in front of its own,
// and runs only its case; its outcome comes back through a file in a folder
// that the parent names in the environment the child inherits.
TEST_F(BadInputs, EachGetsItsError) {
  // Has to be set before the first EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The framework fills this flag only in a process that it started to run one death test.
  const bool in_child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const char* inherited = std::getenv("LODERA_BAD_INPUTS_OUTCOMES");
  std::string outcomes;
  if (inherited != nullptr) {
    outcomes = inherited;
  } else {
    // Lies in the parent's environment and disappears with it. A child must use the inherited
    // folder, because its own environment has another root. The variable is set before the first
    // child starts, so that each one inherits it.
    outcomes = env_->root() + "/outcomes";
    std::filesystem::create_directory(outcomes);
    ::setenv("LODERA_BAD_INPUTS_OUTCOMES", outcomes.c_str(), 1);
  }

  std::vector<std::string> rows;
  std::vector<Case> cases = Cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    const std::string path = outcomes + "/case-" + std::to_string(i);
    // The outcome is written before the clean-up. std::exit skips TearDown, so Finish is called by
    // hand. A crash or another exit status fails this check but not the loop, and the empty
    // pattern accepts any output.
    EXPECT_EXIT(
        {
          RunCase(c, path);
          Finish();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.group << ": " << c.input << ": the call crashed or did not return";
    if (in_child) continue;  // only its own case matters there
    std::string result;
    Outcome o;
    if (!ReadOutcome(path, result, o)) {
      ADD_FAILURE() << c.group << ": " << c.input << ": no outcome";
      // Still gives the case a row in the table. Neither value matches an expectation, so the two
      // checks below fail as well.
      result = "crashed";
      o.code = -1;
    }
    EXPECT_EQ(o.code, c.code) << c.group << ": " << c.input << ": " << o.message;
    EXPECT_EQ(result, c.result) << c.group << ": " << c.input;
    char value[16];
    // A 32-bit value has at most 10 digits, so it fits with its terminator.
    std::snprintf(value, sizeof value, "%u", o.value);
    // The value column stays empty when there is no error, as the number means nothing then.
    rows.push_back("| " + std::string(c.group) + " | " + Markdown(c.input) + " | " +
                   Markdown(result) + " | " + std::to_string(o.code) + " | " +
                   (o.code != 0 ? std::string(value) : "") + " | " + Markdown(o.message) + " |");
  }
  // Only the process that set the variable removes it. If the test is repeated in this process, it
  // then makes a new folder instead of using the deleted one.
  if (inherited == nullptr) ::unsetenv("LODERA_BAD_INPUTS_OUTCOMES");
  // Reached only by the parent, since a child exits inside the loop; the rows are therefore
  // written once and in the order of the cases.
  if (const char* path = std::getenv("LODERA_BAD_INPUTS_TABLE")) {
    std::ofstream out(path);
    out << "| Kind | Input | Result | Code | Value | Message |\n|---|---|---|---|---|---|\n";
    for (const auto& row : rows) out << row << "\n";
  }
}

}  // namespace
}  // namespace lodera::test
