// The fixture of the spitool tests: the built spitool and tovik-emu
// programs, run as a user runs them, in the test's private device directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "support/test_env.h"

namespace lodera::test {

using namespace std::chrono_literals;

// Words are stored low byte first, so the bytes 34 12 come back as 0x1234. A missing file gives an
// empty vector, and the division by two drops an odd last byte.
inline std::vector<std::uint16_t> ReadWords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::vector<std::uint16_t> words(bytes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return words;
}

// The inverse of ReadWords: 0xBEEF goes out as EF, then BE, whatever the byte order of the host.
inline void WriteWords(const std::string& path, const std::vector<std::uint16_t>& words) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (auto word : words) {
    out.put(static_cast<char>(word & 0xFF));
    out.put(static_cast<char>(word >> 8));
  }
}

// "1234 BEEF", as peek prints words.
inline std::string PeekText(const std::vector<std::uint16_t>& words) {
  std::string text;
  for (auto word : words) {
    // A space, four digits and the terminating zero take 6 bytes. The text is empty just for the
    // first word, which therefore gets no space.
    char item[8];
    std::snprintf(item, sizeof item, "%s%04X", text.empty() ? "" : " ", word);
    text += item;
  }
  return text;
}

// A file that does not exist yet counts as 0 lines, so WaitForLines may start before the log is
// created.
inline std::size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) ++lines;
  return lines;
}

// Waits, at most 30 seconds, until the file at `path` has `lines` lines.
inline bool WaitForLines(const std::string& path, std::size_t lines) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (CountLines(path) < lines) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// GoogleTest builds a new fixture object for each test, so no emulator or directory object is
// shared between tests. emu_ is declared after env_ and so is destroyed before it: the directories
// must outlast the program that uses them.
class SpitoolTest : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, but TearDown still runs and finds emu_ null.
  void SetUp() override {
    spitool_ = BuiltProgram("spitool");
    emu_path_ = BuiltProgram("tovik-emu");
    if (spitool_.empty() || emu_path_.empty()) GTEST_SKIP() << "spitool or tovik-emu not built";
  }

  void TearDown() override {
    if (emu_) {
      emu_->Send("quit");
      emu_->Wait(10s);
    }
  }

  // tovik-emu serving `adapters` in the private device directory.
  void StartEmu(const std::vector<std::string>& adapters, const std::string& log = {}) {
    std::vector<std::string> args{"--dir", env_.device_dir()};
    for (const auto& spec : adapters) {
      args.push_back("--adapter");
      args.push_back(spec);
    }
    if (!log.empty()) {
      args.push_back("--log");
      args.push_back(log);
    }
    emu_ = Program::Start(emu_path_, args);
    ASSERT_NE(emu_, nullptr);
    // Waiting for this line keeps the commands that follow from racing the emulator's start. An
    // ASSERT in a helper leaves just the helper; the test body goes on.
    ASSERT_EQ(emu_->ReadLine(10s).value_or("(nothing)"), "ready");
  }

  // A missing emulator or answer becomes a text in parentheses, so the caller's comparison fails
  // and shows the cause.
  std::string Control(const std::string& line) {
    return emu_ ? emu_->Ask(line).value_or("(no answer)") : "(no emulator)";
  }

  ProgramResult Run(const std::vector<std::string>& args) { return RunProgram(spitool_, args); }

  // spitool with `input` on its standard input.
  ProgramResult RunWithInput(const std::vector<std::string>& args, const std::string& input) {
    auto program = Program::Start(spitool_, args);
    // The status -1 differs from the statuses the tests expect, and the cause appears as standard
    // error.
    if (!program) return ProgramResult{-1, "", "cannot start " + spitool_};
    // One final newline is cut off, since Send is given lines without it, as "quit" in TearDown:
    // "a\nb\n" is sent as "a\nb". The comparison counts as 0 or 1, and the check for empty input
    // must come first because back() needs a character.
    if (!input.empty()) program->Send(input.substr(0, input.size() - (input.back() == '\n')));
    return program->Wait();
  }

  // A shell command line, with $SPITOOL standing for the built spitool.
  ProgramResult Shell(const std::string& command) {
    return RunProgram("/bin/sh", {"-c", "SPITOOL='" + spitool_ + "'; " + command});
  }

  std::string File(const std::string& name) const { return env_.work_dir() + "/" + name; }

  TestEnvironment env_;
  std::string spitool_;
  std::string emu_path_;
  std::unique_ptr<Program> emu_;
};

// A macro, so that a failure is reported at the test's own line, with both output streams in the
// message.
#define EXPECT_RUN(result, expected_status)                                    \
  EXPECT_EQ((result).status, (expected_status)) << "stdout:\n"                 \
                                                << (result).out << "stderr:\n" \
                                                << (result).err

// Whether `text` holds `part`; for EXPECT_TRUE with the text in the message.
inline bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every line of standard error is one of spitool's messages.
inline bool EveryLinePrefixed(const std::string& err) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    // With position 0, rfind matches at the start of the line or nowhere. Empty text has no lines
    // and passes, so a test that needs a message checks for one separately.
    if (line.rfind("spitool: ", 0) != 0) return false;
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so a program started next reads the
// complete text.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace lodera::test
