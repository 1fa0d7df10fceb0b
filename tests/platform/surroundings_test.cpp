// What the library takes from its surroundings on POSIX, through
// liblodera.so as hosts use it: the per-user namespace (chosen from who the
// process is, checked, given its modes whatever the umask), the descriptors
// of a host started without 0-2, a close that must not stall other streams,
// driver statuses and device sockets of other users.
//
// The cases about users run their hosts as an ordinary user (root ignores
// modes and owners): a uid of the test's own, with an account database of
// the test's own that gives it a home in the test's tree; where this
// machine does not let the test run a host so (not root, say), they are
// skipped with the reason.
#include <fcntl.h>
#include <lodera/spifns.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "support/other_user.h"
#include "support/test_env.h"

namespace lodera::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct User {
  uid_t uid;
  gid_t gid;
  std::string home;
  // What runs a program as the user, seeing the test's account database.
  std::vector<std::string> command;
};

std::string Mode(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

// Every file of `dir` with its bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : FilesIn(dir)) {
    std::ifstream file(dir + "/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    files[name] = bytes.str();
  }
  return files;
}

class SurroundingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulator_ = StartEmulator(env_, {"id=1000"});
    ASSERT_NE(emulator_, nullptr);
    socket_ = emulator_->SocketPath("tovik00");
  }

  // The ordinary user of these tests: a uid of this test's own, whose entry
  // in an account database of the test's own gives it a home of its own in
  // the test's tree.
  std::optional<User> TestUser(std::string& why) {
    const std::optional<OtherUser> id = OtherUser::Pick(0, why);
    if (!id) return std::nullopt;
    // The user passes through the tree to the database and the home.
    if (::chmod(env_.root().c_str(), 0711) != 0) {
      why = "cannot open " + env_.root() + " to another user: " + std::strerror(errno);
      return std::nullopt;
    }
    AccountDatabase accounts(env_.root() + "/accounts");
    const std::string home = env_.root() + "/home";
    accounts.Add(*id, home);
    if (!id->CanRun(LODERA_NAMESPACE_HOST, why, &accounts)) return std::nullopt;
    if (::mkdir(home.c_str(), 0700) != 0 || ::chown(home.c_str(), id->uid(), id->gid()) != 0) {
      why = "cannot give " + home + " to uid " + std::to_string(id->uid()) + ": " +
            std::strerror(errno);
      return std::nullopt;
    }
    return User{id->uid(), id->gid(), home, id->Command(&accounts)};
  }

  // Opens the test's tree to another user: the sockets may be connected to,
  // the rest only passed through.
  void OpenTreeTo() {
    ASSERT_EQ(::chmod(env_.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  }

  // A directory of `user`'s own, mode 0700.
  std::string DirOf(const User& user, const std::string& name) {
    const std::string dir = env_.root() + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0);
    return dir;
  }

  // namespace_host, with the environment changed by `env` (arguments of
  // env(1): "-u NAME", "NAME=VALUE"), as `user` when given, under `umask`.
  std::unique_ptr<ChildProcess> Host(const std::vector<std::string>& env,
                                     const User* user = nullptr, const char* umask = nullptr,
                                     bool closed_std = false) {
    std::vector<std::string> args = env;
    if (user != nullptr) args.insert(args.end(), user->command.begin(), user->command.end());
    if (umask != nullptr) {
      args.insert(args.end(),
                  {"/bin/sh", "-c", "umask " + std::string(umask) + " && exec \"$0\" \"$@\""});
    }
    args.push_back(LODERA_NAMESPACE_HOST);
    if (closed_std) args.push_back("--closed-std");
    return ChildProcess::Start("/usr/bin/env", args);
  }

  static std::string Ask(ChildProcess& host, const std::string& line) {
    return host.Ask(line).value_or("<no answer>");
  }

  // Port 0 selected, read command bits `bits` and one read sent.
  static void ReadWithBits(ChildProcess& host, const std::string& bits) {
    EXPECT_EQ(Ask(host, "set SPIPORT 0"), "ok");
    EXPECT_EQ(Ask(host, "set SPICMDREADBITS " + bits), "ok");
    EXPECT_EQ(Ask(host, "read 0x10").substr(0, 2), "ok");
  }

  std::string AdapterState() { return emulator_->Control("state tovik00"); }

  TestEnvironment env_;
  std::unique_ptr<tovik::emu::Emulator> emulator_;
  std::string socket_;
};

// One user's processes meet in one namespace whatever their environment says
// (a cron job has no XDG_RUNTIME_DIR, a login session has one; HOME may be
// anything): a cache that diverged would let one process skip command bits
// that another has changed, and read with the wrong bits, reporting success.
TEST_F(SurroundingsTest, OneUsersProcessesShareTheCachesWhateverTheirEnvironment) {
  std::string why;
  const std::optional<User> user = TestUser(why);
  if (!user) GTEST_SKIP() << why;
  OpenTreeTo();
  const std::string session = DirOf(*user, "session");
  auto cron = Host({"-u", "LODERA_RUNTIME_DIR", "-u", "XDG_RUNTIME_DIR", "-u", "HOME"}, &*user);
  auto login =
      Host({"-u", "LODERA_RUNTIME_DIR", "XDG_RUNTIME_DIR=" + session, "HOME=" + session}, &*user);
  ASSERT_NE(cron, nullptr);
  ASSERT_NE(login, nullptr);

  ReadWithBits(*cron, "0x12");
  ReadWithBits(*login, "0x34");
  // The cron job's bits are no longer the adapter's: it must send them again.
  EXPECT_EQ(Ask(*cron, "read 0x10").substr(0, 2), "ok");
  EXPECT_NE(AdapterState().find("read_bits=0x0012"), std::string::npos) << AdapterState();
  EXPECT_EQ(cron->CloseAndWait(), 0);
  EXPECT_EQ(login->CloseAndWait(), 0);

  // The session's runtime directory was not used for it.
  EXPECT_EQ(FilesIn(session), std::vector<std::string>{});
  // The adapter's lock file, named after this test's device path, stays in
  // the user's namespace; it is this test's to remove.
  const std::string name_space = user->home + "/.lodera";
  const std::string mine = std::filesystem::path(env_.root()).filename();
  for (const std::string& file : FilesIn(name_space)) {
    if (file.find(mine) != std::string::npos) ::unlink((name_space + "/" + file).c_str());
  }
}

// A runtime directory that is not the user's is not the namespace's: root's
// environment handed to the user (or the user's to root, `sudo -E`) neither
// leaves a directory the other cannot use nor stops the other's exchanges.
TEST_F(SurroundingsTest, ARuntimeDirectoryOfAnotherUserIsLeftAlone) {
  std::string why;
  const std::optional<User> user = TestUser(why);
  if (!user) GTEST_SKIP() << why;
  OpenTreeTo();
  const std::string roots = env_.root() + "/roots";
  ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  {
    // The user with root's XDG_RUNTIME_DIR: the namespace is the user's own.
    auto host = Host({"-u", "LODERA_RUNTIME_DIR", "XDG_RUNTIME_DIR=" + roots}, &*user);
    ASSERT_NE(host, nullptr);
    ReadWithBits(*host, "0x12");
    EXPECT_EQ(host->CloseAndWait(), 0);
    EXPECT_EQ(FilesIn(roots), std::vector<std::string>{});
    const std::string name_space = user->home + "/.lodera";
    const std::string mine = std::filesystem::path(env_.root()).filename();
    for (const std::string& file : FilesIn(name_space)) {
      if (file.find(mine) != std::string::npos) ::unlink((name_space + "/" + file).c_str());
    }
  }
  // Root with the user's LODERA_RUNTIME_DIR: refused, naming the directory
  // and its owner, and nothing is made there; the user's exchanges go on.
  const std::string users = DirOf(*user, "users");
  auto root = Host({"LODERA_RUNTIME_DIR=" + users});
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Ask(*root, "set SPIPORT 0"), "ok");
  const std::string refused = Ask(*root, "read 0x10");
  EXPECT_NE(
      refused.find("The runtime directory " + users + " (LODERA_RUNTIME_DIR) belongs to uid " +
                   std::to_string(user->uid) + ", not to this user (uid 0)"),
      std::string::npos)
      << refused;
  EXPECT_EQ(root->CloseAndWait(), 0);
  EXPECT_EQ(FilesIn(users), std::vector<std::string>{});
  auto host = Host({"LODERA_RUNTIME_DIR=" + users}, &*user);
  ASSERT_NE(host, nullptr);
  ReadWithBits(*host, "0x12");
  EXPECT_EQ(host->CloseAndWait(), 0);
  EXPECT_EQ(Mode(users + "/lodera"), "0700");
}

// A umask that takes the owner's bits must not break the namespace for good:
// its directory and files get their modes explicitly, and a directory of the
// user's own left without them is repaired.
TEST_F(SurroundingsTest, UmasksThatTakeTheOwnersBitsLeaveTheNamespaceUsable) {
  std::string why;
  const std::optional<User> user = TestUser(why);
  if (!user) GTEST_SKIP() << why;
  OpenTreeTo();
  // The sequence of the report that found it, and the umask that takes
  // every bit (the directory is made 0000, which its owner cannot even open).
  const std::vector<std::vector<const char*>> runs = {{"0222", "022", "0277"}, {"0777", "022"}};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string runtime = DirOf(*user, "umasks" + std::to_string(i));
    const std::string name_space = runtime + "/lodera";
    for (const char* umask : runs[i]) {
      SCOPED_TRACE(umask);
      auto host = Host({"LODERA_RUNTIME_DIR=" + runtime}, &*user, umask);
      ASSERT_NE(host, nullptr);
      EXPECT_EQ(Ask(*host, "set SPIPORT 0"), "ok");
      EXPECT_EQ(Ask(*host, "set SPI_DELAY 4"), "ok");
      EXPECT_EQ(Ask(*host, "read 0x10").substr(0, 2), "ok");
      EXPECT_EQ(Ask(*host, "get SPI_DELAY"), "ok 4");
      EXPECT_EQ(host->CloseAndWait(), 0);
      EXPECT_EQ(Mode(name_space), "0700");
      for (const std::string& file : FilesIn(name_space)) {
        EXPECT_EQ(Mode(name_space + "/" + file), "0600") << file;
      }
    }
  }
}

// A host started with 0, 1 and 2 closed: the library's files and sockets
// stay off them, so what the host then writes to 1 and 2 lands in none of
// them, and another process still reads the delay the adapter has.
TEST_F(SurroundingsTest, AHostWithoutStandardDescriptorsWritesIntoNoFileOfTheLibrary) {
  const std::string name_space = env_.runtime_dir() + "/lodera";
  auto host = Host({}, nullptr, nullptr, true);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(Ask(*host, "set SPIPORT 0"), "ok");
  EXPECT_EQ(Ask(*host, "set SPI_DELAY 4"), "ok");
  EXPECT_EQ(Ask(*host, "read 0x10").substr(0, 2), "ok");
  const std::map<std::string, std::string> before = Contents(name_space);
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(Ask(*host, "scribble"), "ok");
  EXPECT_EQ(Ask(*host, "read 0x10").substr(0, 2), "ok");
  EXPECT_EQ(Contents(name_space), before);

  auto other = Host({});
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Ask(*other, "set SPIPORT 0"), "ok");
  EXPECT_EQ(Ask(*other, "get SPI_DELAY"), "ok 4");
  EXPECT_EQ(other->CloseAndWait(), 0);
  EXPECT_EQ(host->CloseAndWait(), 0);
}

// Closing a stream while another process holds the namespace directory's
// lock (a peer stopped while it opens a block) must not stall the other
// streams of the process, whose every call needs the stream table.
TEST_F(SurroundingsTest, AClosingStreamDoesNotWaitForAPeerHoldingTheNamespace) {
  int reading = -1;
  int closing = -1;
  ASSERT_EQ(spifns_stream_init(&reading), 0);
  ASSERT_EQ(spifns_stream_init(&closing), 0);
  unsigned short word = 0;
  for (int stream : {reading, closing}) {
    SpiAction actions[2] = {};
    actions[0].type = SPIACTION_SETVAR;
    actions[0].name = "SPIPORT";
    actions[0].value = "0";
    actions[1].type = SPIACTION_READ;
    actions[1].address = 0x10;
    actions[1].length = 1;
    actions[1].data = &word;
    ASSERT_EQ(spifns_stream_sequence(stream, actions, 2), 0);
  }
  // The peer: a description of the directory of its own, locked as a
  // process opening a block locks it.
  const std::string name_space = env_.runtime_dir() + "/lodera";
  const int peer = ::open(name_space.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::flock(peer, LOCK_EX), 0);

  std::atomic<bool> stop{false};
  std::atomic<long long> longest_us{0};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    unsigned short data = 0;
    SpiAction read{};
    read.type = SPIACTION_READ;
    read.address = 0x20;
    read.length = 1;
    read.data = &data;
    while (!stop.load()) {
      const Clock::time_point start = Clock::now();
      if (spifns_stream_sequence(reading, &read, 1) != 0) failures.fetch_add(1);
      const long long us =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (us > longest_us.load()) longest_us.store(us);
    }
  });
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    spifns_stream_close(closing);
    closed.store(true);
  });
  // The peer lets go after 3 s, or as soon as the close is done.
  for (const Clock::time_point until = Clock::now() + 3s; !closed.load() && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  ::flock(peer, LOCK_UN);
  ::close(peer);
  closer.join();
  stop.store(true);
  reader.join();
  spifns_stream_close(reading);
  EXPECT_EQ(failures.load(), 0);
  RecordProperty("longest_read_us", std::to_string(longest_us.load()));
  EXPECT_LE(longest_us.load(), 500000) << "a read waited for the close";
}

// A driver's status is never read as one of the library's own codes: the
// refused namespace's 0x10000001 is no errno, so it is a broken answer.
TEST_F(SurroundingsTest, ADriverStatusNeverReadsAsTheLibrarysOwnCode) {
  int stream = -1;
  ASSERT_EQ(spifns_stream_init(&stream), 0);
  SpiAction select{};
  select.type = SPIACTION_SETVAR;
  select.name = "SPIPORT";
  select.value = "0";
  ASSERT_EQ(spifns_stream_sequence(stream, &select, 1), 0);
  ASSERT_EQ(emulator_->Control("io-error tovik00 0x10000001"), "ok");
  unsigned short word = 0;
  SpiAction read{};
  read.type = SPIACTION_READ;
  read.address = 0x10;
  read.length = 1;
  read.data = &word;
  EXPECT_NE(spifns_stream_sequence(stream, &read, 1), 0);
  const char* message = nullptr;
  EXPECT_EQ(spifns_get_last_error32(nullptr, &message), 516);
  EXPECT_EQ(std::string(message).find("namespace"), std::string::npos) << message;
  EXPECT_EQ(std::string(message).rfind(std::strerror(EPROTO), 0), 0u) << message;
  spifns_stream_close(stream);
}

// A device socket that another ordinary user put in place, or one in a
// directory that anybody may write in, is not an adapter to trust: its
// exchanges are refused with the socket, its owner and the reason.
TEST_F(SurroundingsTest, DeviceSocketsOfOtherUsersAreRefusedAndNamed) {
  // The owner: a uid of the test's own, which the machine's account
  // database (the one the library consults here) has no entry for.
  std::string why;
  const std::optional<OtherUser> user = OtherUser::Pick(0, why);
  if (!user) GTEST_SKIP() << why;
  if (::chown(socket_.c_str(), user->uid(), 0) != 0) {
    GTEST_SKIP() << "cannot give the socket to uid " << user->uid() << ": " << std::strerror(errno);
  }
  struct Case {
    const char* name;
    bool foreign_socket;
    mode_t dir_mode;
    std::string text;
  };
  const std::string uid = std::to_string(user->uid());
  const std::vector<Case> cases = {
      {"trusted", false, 0755, ""},
      {"foreign socket", true, 0755,
       "The device socket " + socket_ + " belongs to uid " + uid +
           ", neither root nor this user (uid 0)"},
      {"writable directory", false, 0777,
       "The device directory " + env_.device_dir() + " (of " + socket_ +
           ", owned by root (uid 0)) is writable by others (mode 0777)"},
      {"group-writable directory", false, 0775, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(socket_.c_str(), c.foreign_socket ? user->uid() : 0, 0), 0);
    ASSERT_EQ(::chmod(env_.device_dir().c_str(), c.dir_mode), 0);
    int stream = -1;
    ASSERT_EQ(spifns_stream_init(&stream), 0);
    unsigned short word = 0;
    SpiAction actions[2] = {};
    actions[0].type = SPIACTION_SETVAR;
    actions[0].name = "SPIPORT";
    actions[0].value = "0";
    actions[1].type = SPIACTION_READ;
    actions[1].address = 0x10;
    actions[1].length = 1;
    actions[1].data = &word;
    spifns_clear_last_error();
    const int failed = spifns_stream_sequence(stream, actions, 2);
    const char* message = nullptr;
    const int code = spifns_get_last_error32(nullptr, &message);
    if (c.text.empty()) {
      EXPECT_EQ(failed, 0) << message;
    } else {
      EXPECT_NE(failed, 0);
      EXPECT_EQ(code, 515);
      EXPECT_EQ(std::string(message).rfind(c.text + "\n: Unable to open USB driver", 0), 0u)
          << message;
    }
    spifns_stream_close(stream);
  }
  ASSERT_EQ(::chmod(env_.device_dir().c_str(), 0755), 0);
}

}  // namespace
}  // namespace lodera::test
