// Load: 8 processes of 4 threads, each thread on a stream of its own, all
// on two emulated adapters, for LODERA_LOAD_SECONDS (default 30; scripts/soak
// runs it for 10 minutes). No exchange fails, no two exchanges overlap on an
// adapter (nobody was refused, never more than one client at once), every
// read-back is what that thread wrote, and at the end every stream is closed,
// no process maps a shared block any more and the namespace directory holds
// no file. The summary lines start "load:".
//
// The same load with seeded faults (LODERA_LOAD_FAULT_SECONDS, default 10):
// calls fail only with the codes of the faults, a fault in one thread's
// exchange never shows in another's data, and everything is released all
// the same. Its summary lines start "load-faults:".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

constexpr int kProcesses = 8;
constexpr int kThreads = 4;

std::uint64_t Field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
}

double Seconds(const char* variable, double fallback) {
  const char* text = std::getenv(variable);
  return text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
}

void RunLoad(double seconds, bool faults) {
  const char* tag = faults ? "load-faults" : "load";
  TestEnvironment env;
  auto emu = StartEmulator(env, {"id=1000", "id=2000"});
  emu->KeepLog(false);
  if (faults) emu->SetFaults(0x10AD, 0.02);

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ChildProcess>> workers;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<std::string> args = {std::to_string(p), std::to_string(seconds),
                                     std::to_string(kThreads)};
    if (faults) args.push_back("faults");
    workers.push_back(ChildProcess::Start(LODERA_LOAD_WORKER, args));
    ASSERT_NE(workers.back(), nullptr);
  }
  std::uint64_t ops = 0, words = 0, failed = 0;
  const auto wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000) + 60000);
  for (int p = 0; p < kProcesses; ++p) {
    const std::optional<std::string> line = workers[p]->ReadLine(wait);
    ASSERT_TRUE(line.has_value()) << "worker " << p << " did not finish";
    SCOPED_TRACE("worker " + std::to_string(p) + ": " + *line);
    ASSERT_EQ(line->rfind("done ", 0), 0u);
    if (!faults) {
      EXPECT_EQ(Field(*line, "exchanges_failed"), 0u);
    }
    EXPECT_EQ(Field(*line, "mismatched"), 0u);
    EXPECT_EQ(Field(*line, "bad_codes"), 0u);
    EXPECT_EQ(Field(*line, "streams"), 0u);
    EXPECT_EQ(Field(*line, "mappings"), 0u);
    EXPECT_GT(Field(*line, "ops"), 0u);
    ops += Field(*line, "ops");
    words += Field(*line, "words");
    failed += Field(*line, "exchanges_failed");
    EXPECT_EQ(workers[p]->CloseAndWait(), 0);
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::uint64_t exchanges = 0;
  for (const std::string& name : emu->AdapterNames()) {
    const ::tovik::emu::AdapterStats stats = emu->Stats(name);
    SCOPED_TRACE(name + ": " + ::tovik::emu::FormatStats(stats));
    EXPECT_EQ(stats.refused, 0u);
    EXPECT_EQ(stats.max_clients, 1u);
    if (!faults) {
      EXPECT_EQ(stats.failed_replies, 0u);
    }
    EXPECT_GT(stats.exchanges, 0u);
    exchanges += stats.exchanges;
  }
  // Shared blocks exist only while held; the lock files of named mutexes
  // stay for good, one per name.
  std::vector<std::string> left;
  const std::filesystem::path ns = env.runtime_dir() + "/lodera";
  if (std::filesystem::exists(ns)) {
    for (const auto& entry : std::filesystem::directory_iterator(ns)) {
      if (entry.path().filename().string().rfind("qel_mutex_", 0) == 0) continue;
      left.push_back(entry.path().filename().string());
    }
  }
  EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();
  std::printf(
      "%s: processes=%d threads=%d seconds=%.1f operations=%llu failed_calls=%llu "
      "exchanges=%llu words=%llu exchanges_per_second=%.0f\n",
      tag, kProcesses, kThreads, elapsed, static_cast<unsigned long long>(ops),
      static_cast<unsigned long long>(failed), static_cast<unsigned long long>(exchanges),
      static_cast<unsigned long long>(words), static_cast<double>(exchanges) / elapsed);
  for (const std::string& name : emu->AdapterNames()) {
    std::printf("%s: %s %s%s%s\n", tag, name.c_str(),
                ::tovik::emu::FormatStats(emu->Stats(name)).c_str(), faults ? " faults: " : "",
                faults ? ::tovik::emu::FormatFaultCounts(emu->Faults(name)).c_str() : "");
  }
  if (faults) {
    for (const std::string& name : emu->AdapterNames()) EXPECT_GT(emu->Faults(name).total(), 0u);
  }
}

TEST(Load, ProcessesAndThreadsOnTwoAdapters) {
  RunLoad(Seconds("LODERA_LOAD_SECONDS", 30.0), false);
}

TEST(Load, FaultsStayInTheirOwnExchange) {
  RunLoad(Seconds("LODERA_LOAD_FAULT_SECONDS", 10.0), true);
}

}  // namespace
}  // namespace lodera::test
