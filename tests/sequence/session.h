// A stream on one emulated adapter, through the real transport, for the
// sequence engine's tests and benchmarks: the library is loaded, a
// TovikStream created and port 0 selected, and the emulator's log of request
// and reply packets can be read back per test step.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// First: inside namespace lodera, the test support's tovik::emu must not be
// taken for lodera::tovik.
#include "emulator.h"
#include "support/actions.h"
#include "support/test_env.h"

#include "api/debug_text.h"
#include "api/last_error.h"
#include "api/library.h"
#include "api/stream_table.h"
#include "device/byte_order.h"
#include "device/tovik.h"
#include "device/variables.h"

namespace lodera::test {

// One sub-command of a logged batch request: opcode, the two head words and,
// for writes, the words.
struct SubCommand {
  std::uint16_t opcode;
  std::uint16_t a;  // address or selector
  std::uint16_t b;  // count or bits
  std::vector<std::uint16_t> words;
  bool operator==(const SubCommand&) const = default;
};

inline std::vector<std::uint8_t> ParseHex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  const char* p = text.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(p, &end, 16);
    if (end == p) break;
    bytes.push_back(static_cast<std::uint8_t>(value));
    p = end;
  }
  return bytes;
}

// The sub-commands of a request packet (header included), walked as the
// adapter walks them: sub-command, two filler bytes, sub-command, ...
inline std::vector<SubCommand> SubCommands(const std::vector<std::uint8_t>& packet) {
  std::vector<SubCommand> out;
  if (packet.size() < 5) return out;
  const std::size_t end = 4 + bytes::GetLe16(packet.data());
  std::size_t p = 5;
  while (p + 6 <= end && p + 6 <= packet.size()) {
    SubCommand sub{bytes::GetBe16(&packet[p]),
                   bytes::GetBe16(&packet[p + 2]),
                   bytes::GetBe16(&packet[p + 4]),
                   {}};
    p += 6;
    if (sub.opcode == 0x0200) {
      for (std::uint16_t i = 0; i < sub.b && p + 2 <= packet.size(); ++i, p += 2) {
        sub.words.push_back(bytes::GetBe16(&packet[p]));
      }
    }
    out.push_back(std::move(sub));
    p += 2;
  }
  return out;
}

class AdapterSession {
 public:
  explicit AdapterSession(std::uint16_t firmware = 0x0200, bool keep_log = true) {
    char spec[64];
    std::snprintf(spec, sizeof spec, "id=7,fw=0x%04x", static_cast<unsigned>(firmware));
    emulator_ = StartEmulator(env_, {spec});
    emulator_->KeepLog(keep_log);
    name_ = emulator_->AdapterNames().at(0);
    LibraryLoad();
    device_ = Tovik_Stream_Create();
    stream_ = SpiStream{1, 0, device_};
    EXPECT_EQ(Tovik_Stream_SetVar(device_, "SPIPORT", "0"), 0) << ReadLastError().message;
    device_->sink.Set(&AdapterSession::Collect, this);
    ClearLog();
  }
  ~AdapterSession() {
    Tovik_Stream_Destroy(device_);
    LibraryUnload();
  }
  AdapterSession(const AdapterSession&) = delete;
  AdapterSession& operator=(const AdapterSession&) = delete;

  SpiStream& stream() { return stream_; }
  TovikStream* device() { return device_; }
  ::tovik::emu::Emulator& emulator() { return *emulator_; }
  const std::string& name() const { return name_; }

  // A control line for this adapter: Control("fail-read", "0x20").
  std::string Control(const std::string& command, const std::string& arguments = "") {
    std::string line = command;
    line.append(" ").append(name_);
    if (!arguments.empty()) line.append(" ").append(arguments);
    return emulator_->Control(line);
  }

  void Poke(std::uint16_t address, const std::vector<std::uint16_t>& words) {
    // Appended piece by piece: GCC 12 at -O2 misreads `"literal" + string` (-Wrestrict).
    std::string line = "0";
    line.append(" ").append(std::to_string(address));
    for (std::uint16_t w : words) line.append(" ").append(std::to_string(w));
    ASSERT_EQ(Control("poke", line), "ok");
  }
  std::vector<std::uint16_t> Peek(std::uint16_t address, unsigned count) {
    std::vector<std::uint16_t> words;
    std::string arguments = "0";
    arguments.append(" ").append(std::to_string(address));
    arguments.append(" ").append(std::to_string(count));
    const std::string text = Control("peek", arguments);
    const char* p = text.c_str();
    while (*p != '\0') {
      char* end = nullptr;
      const unsigned long value = std::strtoul(p, &end, 16);
      if (end == p) break;
      words.push_back(static_cast<std::uint16_t>(value));
      p = end;
    }
    return words;
  }

  // The request packets (header included) sent since the last ClearLog.
  std::vector<std::vector<std::uint8_t>> Requests() const { return Packets(" > "); }
  std::vector<std::vector<std::uint8_t>> Replies() const { return Packets(" < "); }
  void ClearLog() {
    emulator_->ClearLog();
    texts_.clear();
  }

  // Every sub-command of every request since the last ClearLog.
  std::vector<SubCommand> AllSubCommands() const {
    std::vector<SubCommand> all;
    for (const auto& packet : Requests()) {
      for (auto& sub : SubCommands(packet)) all.push_back(std::move(sub));
    }
    return all;
  }

  // The texts the stream's debug callback received since the last ClearLog.
  const std::vector<std::string>& texts() const { return texts_; }
  bool Saw(const std::string& text) const {
    for (const auto& t : texts_) {
      if (t == text) return true;
    }
    return false;
  }

 private:
  static int Collect(const char* text, void* user) {
    static_cast<AdapterSession*>(user)->texts_.emplace_back(text);
    return 0;
  }

  std::vector<std::vector<std::uint8_t>> Packets(const std::string& marker) const {
    std::vector<std::vector<std::uint8_t>> packets;
    const std::string prefix = name_ + marker;
    for (const auto& line : emulator_->LogLines()) {
      if (line.rfind(prefix, 0) == 0) packets.push_back(ParseHex(line.substr(prefix.size())));
    }
    return packets;
  }

  TestEnvironment env_;
  std::unique_ptr<::tovik::emu::Emulator> emulator_;
  std::string name_;
  TovikStream* device_ = nullptr;
  SpiStream stream_{};
  std::vector<std::string> texts_;
};

}  // namespace lodera::test
