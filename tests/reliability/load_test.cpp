// Load: 8 processes of 4 threads, each thread on a stream of its own, all
// on two emulated adapters, for LODERA_LOAD_SECONDS (default 30; scripts/soak
// runs it for 10 minutes). No exchange fails, no two exchanges overlap on an
// adapter (nobody was refused, never more than one client at once), every
// read-back is what that thread wrote, and at the end every stream is closed,
// no process maps a shared block any more and the namespace directory holds
// no file. The summary line starts "load:".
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

TEST(Load, ProcessesAndThreadsOnTwoAdapters) {
  const char* env_seconds = std::getenv("LODERA_LOAD_SECONDS");
  const double seconds = env_seconds != nullptr ? std::strtod(env_seconds, nullptr) : 30.0;
  TestEnvironment env;
  auto emu = StartEmulator(env, {"id=1000", "id=2000"});
  emu->KeepLog(false);

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<ChildProcess>> workers;
  for (int p = 0; p < kProcesses; ++p) {
    workers.push_back(ChildProcess::Start(
        LODERA_LOAD_WORKER,
        {std::to_string(p), std::to_string(seconds), std::to_string(kThreads)}));
    ASSERT_NE(workers.back(), nullptr);
  }
  std::uint64_t ops = 0, words = 0;
  const auto wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000) + 60000);
  for (int p = 0; p < kProcesses; ++p) {
    const std::optional<std::string> line = workers[p]->ReadLine(wait);
    ASSERT_TRUE(line.has_value()) << "worker " << p << " did not finish";
    SCOPED_TRACE("worker " + std::to_string(p) + ": " + *line);
    ASSERT_EQ(line->rfind("done ", 0), 0u);
    EXPECT_EQ(Field(*line, "exchanges_failed"), 0u);
    EXPECT_EQ(Field(*line, "mismatched"), 0u);
    EXPECT_EQ(Field(*line, "streams"), 0u);
    EXPECT_EQ(Field(*line, "mappings"), 0u);
    EXPECT_GT(Field(*line, "ops"), 0u);
    ops += Field(*line, "ops");
    words += Field(*line, "words");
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
    EXPECT_EQ(stats.failed_replies, 0u);
    EXPECT_GT(stats.exchanges, 0u);
    exchanges += stats.exchanges;
  }
  // Mutex files and shared blocks exist only while held.
  std::vector<std::string> left;
  const std::filesystem::path ns = env.runtime_dir() + "/lodera";
  if (std::filesystem::exists(ns)) {
    for (const auto& entry : std::filesystem::directory_iterator(ns)) {
      left.push_back(entry.path().filename().string());
    }
  }
  EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();
  std::printf(
      "load: processes=%d threads=%d seconds=%.1f operations=%llu exchanges=%llu "
      "words=%llu exchanges_per_second=%.0f\n",
      kProcesses, kThreads, elapsed, static_cast<unsigned long long>(ops),
      static_cast<unsigned long long>(exchanges), static_cast<unsigned long long>(words),
      static_cast<double>(exchanges) / elapsed);
  for (const std::string& name : emu->AdapterNames()) {
    std::printf("load: %s %s\n", name.c_str(), ::tovik::emu::FormatStats(emu->Stats(name)).c_str());
  }
}

}  // namespace
}  // namespace lodera::test
