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
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // namespace_host as the user can start it (put after `command`): a copy
  // in the test's tree when the checkout is closed to other users.
  std::string host;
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
    std::optional<User> user = AsUser(*id, &accounts, home, why);
    if (!user) return std::nullopt;
    if (::mkdir(home.c_str(), 0700) != 0 || ::chown(home.c_str(), id->uid(), id->gid()) != 0) {
      why = "cannot give " + home + " to uid " + std::to_string(id->uid()) + ": " +
            std::strerror(errno);
      return std::nullopt;
    }
    return user;
  }

  // `id`, seeing `accounts` when given, with the namespace host it can
  // start; nothing, with the reason, when this machine does not let the
  // test run it so. The test's tree must let the user pass.
  std::optional<User> AsUser(const OtherUser& id, const AccountDatabase* accounts,
                             const std::string& home, std::string& why) {
    const std::optional<ReachableProgram> host =
        ReachableByOthers(LODERA_NAMESPACE_HOST, env_.root() + "/host", why);
    if (!host || !id.CanRun(host->path, why, accounts)) return std::nullopt;
    std::vector<std::string> command = id.Command(accounts);
    command.insert(command.end(), host->environment.begin(), host->environment.end());
    return User{id.uid(), id.gid(), home, std::move(command), host->path};
  }

  // Opens the test's tree to another user: the sockets may be connected to,
  // the rest only passed through.
  void OpenTreeTo() {
    ASSERT_EQ(::chmod(env_.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
    // The driver's state directory follows the device's mode.
    ASSERT_EQ(::chmod((socket_ + ".state").c_str(), 01777), 0);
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
                                     bool closed_std = false,
                                     const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> args = env;
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    if (user != nullptr) args.insert(args.end(), user->command.begin(), user->command.end());
    if (umask != nullptr) {
      args.insert(args.end(),
                  {"/bin/sh", "-c", "umask " + std::string(umask) + " && exec \"$0\" \"$@\""});
    }
    args.push_back(user != nullptr ? user->host : LODERA_NAMESPACE_HOST);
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

  // A user of the test's own as a container run with --user or a CI runner
  // has it: a uid without an account (`home` empty), or, with `home`, an
  // account whose home is that (a service account's "/nonexistent").
  std::optional<User> AccountlessUser(std::string& why, const std::string* home = nullptr) {
    const std::optional<OtherUser> id = OtherUser::Pick(home == nullptr ? 1 : 2, why);
    if (!id) return std::nullopt;
    if (::chmod(env_.root().c_str(), 0711) != 0) {
      why = "cannot open " + env_.root() + " to another user: " + std::strerror(errno);
      return std::nullopt;
    }
    if (home == nullptr) return AsUser(*id, nullptr, "", why);
    AccountDatabase accounts(env_.root() + "/service-accounts");
    accounts.Add(*id, *home);
    return AsUser(*id, &accounts, *home, why);
  }

  // What starts a program with a /tmp of its own, as systemd's PrivateTmp=
  // gives a service: a mount namespace with an empty tmpfs on /tmp, the
  // test's tree (which lies in /tmp) put back at its place. Empty, with the
  // reason in `why`, when this machine does not let the test do exactly that.
  std::vector<std::string> PrivateTmp(std::string& why) {
    const std::vector<std::string> wrapper = {
        "LODERA_TEST_TREE=" + env_.root(),
        "/usr/bin/unshare",
        "--mount",
        "/bin/sh",
        "-c",
        "set -e; mount --make-rprivate /; mount --bind \"$LODERA_TEST_TREE\" /mnt; "
        "mount -t tmpfs tmpfs /tmp; mkdir -p \"$LODERA_TEST_TREE\"; "
        "mount --move /mnt \"$LODERA_TEST_TREE\"; "
        "exec \"$0\" \"$@\""};
    std::string probe = "/usr/bin/env";
    for (const std::string& arg : wrapper) probe += " '" + arg + "'";
    probe += " /bin/true 2>/dev/null";
    if (std::system(probe.c_str()) != 0) {
      why = "this machine does not let the test give a host a /tmp of its own (unshare --mount)";
      return {};
    }
    return wrapper;
  }

  // The environment of a service or a container: none of the variables
  // that could name a place for the library's files.
  static std::vector<std::string> Bare() {
    return {"-u", "LODERA_RUNTIME_DIR", "-u", "XDG_RUNTIME_DIR", "-u", "HOME"};
  }

  // The user's daemon and root on the adapter, root started through
  // `root_wrapper`: see AUsersDaemonAndRootWaitForEachOtherAndSeeEachOthersBits.
  void SharedByRootAndUser(const User& user, const std::vector<std::string>& root_wrapper);

  // The library's files of this test's adapter, wherever a version of the
  // library keeps them, removed as a cleaner removes them.
  void RemoveLibraryFiles() {
    for (const std::string& dir : {socket_ + ".state", env_.runtime_dir() + "/lodera"}) {
      for (const std::string& file : FilesIn(dir)) ::unlink((dir + "/" + file).c_str());
    }
  }

  // The adapter as a driver that offers no state directory serves it: its
  // lock and caches live in each account's own place.
  void WithoutStateDirectory() { ASSERT_EQ(::rmdir((socket_ + ".state").c_str()), 0); }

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

// Without a state directory from the driver: a runtime directory that is not
// the user's is not the user's place: root's
// environment handed to the user (or the user's to root, `sudo -E`) neither
// leaves a directory the other cannot use nor stops the other's exchanges.
TEST_F(SurroundingsTest, ARuntimeDirectoryOfAnotherUserIsLeftAlone) {
  std::string why;
  const std::optional<User> user = TestUser(why);
  if (!user) GTEST_SKIP() << why;
  // The user's own place is made in /dev/shm, which a plain chroot with /dev
  // bound alone has as a directory of root's that others may not write in.
  struct stat shm {};
  if (::stat("/dev/shm", &shm) != 0 || (shm.st_mode & S_IWOTH) == 0 ||
      (shm.st_mode & S_IXOTH) == 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(shm.st_mode & 07777));
    GTEST_SKIP() << "other users cannot make their place in /dev/shm here (mode " << mode << ")";
  }
  OpenTreeTo();
  WithoutStateDirectory();
  const std::string roots = env_.root() + "/roots";
  ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  {
    // The user with root's XDG_RUNTIME_DIR: the place is the user's own,
    // chosen from its uid. That uid is this test's own, so the place is the
    // test's to remove.
    const std::string place = "/dev/shm/lodera-" + std::to_string(user->uid);
    auto host = Host({"-u", "LODERA_RUNTIME_DIR", "XDG_RUNTIME_DIR=" + roots}, &*user);
    ASSERT_NE(host, nullptr);
    ReadWithBits(*host, "0x12");
    EXPECT_EQ(host->CloseAndWait(), 0);
    EXPECT_EQ(FilesIn(roots), std::vector<std::string>{});
    EXPECT_EQ(Mode(place), "0700");
    std::error_code ec;
    std::filesystem::remove_all(place, ec);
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
  WithoutStateDirectory();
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

// Accounts without a usable home (no account entry at all, as a container
// run with --user has it; a service account whose home is /nonexistent) use
// the adapter with no variable set, and make nothing outside its state
// directory.
TEST_F(SurroundingsTest, AccountsWithoutAUsableHomeUseTheAdapter) {
  OpenTreeTo();
  const std::string nonexistent = "/nonexistent";
  for (const std::string* home : {static_cast<const std::string*>(nullptr), &nonexistent}) {
    SCOPED_TRACE(home == nullptr ? "no account entry" : "home " + *home);
    std::string why;
    const std::optional<User> user = AccountlessUser(why, home);
    if (!user) GTEST_SKIP() << why;
    auto host = Host(Bare(), &*user);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(Ask(*host, "set SPIPORT 0"), "ok");
    EXPECT_EQ(Ask(*host, "set SPI_DELAY 4"), "ok");
    EXPECT_EQ(Ask(*host, "read 0x10").substr(0, 2), "ok");
    EXPECT_EQ(Ask(*host, "get SPI_DELAY"), "ok 4");
    EXPECT_EQ(host->CloseAndWait(), 0);
  }
}

// A user's daemon and a root process (sudo beside a logger) on one adapter:
// they wait for each other instead of finding it busy, and each sees the
// command bits the other left on the adapter, so the daemon's bits are sent
// again after root's.
// Then the same with root in a /tmp of its own (systemd's PrivateTmp=),
// which must not split them either.
TEST_F(SurroundingsTest, AUsersDaemonAndRootWaitForEachOtherAndSeeEachOthersBits) {
  std::string why;
  const std::optional<User> user = TestUser(why);
  if (!user) GTEST_SKIP() << why;
  OpenTreeTo();
  std::string no_private_tmp;
  const std::vector<std::string> private_tmp = PrivateTmp(no_private_tmp);
  for (bool in_private_tmp : {false, true}) {
    SCOPED_TRACE(in_private_tmp ? "root in a private /tmp" : "one /tmp");
    if (in_private_tmp && private_tmp.empty()) GTEST_SKIP() << no_private_tmp;
    SharedByRootAndUser(*user, in_private_tmp ? private_tmp : std::vector<std::string>{});
  }
}

void SurroundingsTest::SharedByRootAndUser(const User& user,
                                           const std::vector<std::string>& root_wrapper) {
  auto daemon = Host(Bare(), &user);
  auto root = Host({}, nullptr, nullptr, false, root_wrapper);
  ASSERT_NE(daemon, nullptr);
  ASSERT_NE(root, nullptr);
  ReadWithBits(*daemon, "0x34");
  EXPECT_EQ(Ask(*root, "set SPIPORT 0"), "ok");

  ASSERT_TRUE(daemon->Send("reads 2000"));
  ASSERT_TRUE(root->Send("reads 2000"));
  for (ChildProcess* host : {daemon.get(), root.get()}) {
    const std::string counts = host->ReadLine(15s).value_or("<no answer>");
    EXPECT_NE(counts.find(" busy 0 failed 0"), std::string::npos) << counts;
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(Ask(*root, "set SPICMDREADBITS 0x12"), "ok");
    EXPECT_EQ(Ask(*root, "read 0x10").substr(0, 2), "ok");
    EXPECT_NE(AdapterState().find("read_bits=0x0012"), std::string::npos) << AdapterState();
    EXPECT_EQ(Ask(*daemon, "read 0x10").substr(0, 2), "ok");
    EXPECT_NE(AdapterState().find("read_bits=0x0034"), std::string::npos) << AdapterState();
  }
  EXPECT_EQ(daemon->CloseAndWait(), 0);
  EXPECT_EQ(root->CloseAndWait(), 0);
}

// A cleaner removes the library's files while a daemon runs, and another
// program sets its own bits afterwards: the daemon must not go on trusting
// the block it still has mapped, nor hold a lock nobody else meets on.
TEST_F(SurroundingsTest, ADaemonWhoseFilesWereRemovedSeesTheAdaptersState) {
  auto daemon = Host({});
  ASSERT_NE(daemon, nullptr);
  ReadWithBits(*daemon, "0x34");
  RemoveLibraryFiles();
  auto other = Host({});
  ASSERT_NE(other, nullptr);
  ReadWithBits(*other, "0x12");
  EXPECT_EQ(Ask(*daemon, "read 0x10").substr(0, 2), "ok");
  EXPECT_NE(AdapterState().find("read_bits=0x0034"), std::string::npos) << AdapterState();
  // Both meet on one lock again: reads side by side find the adapter free.
  ASSERT_TRUE(daemon->Send("reads 500"));
  ASSERT_TRUE(other->Send("reads 500"));
  for (ChildProcess* host : {daemon.get(), other.get()}) {
    const std::string counts = host->ReadLine(15s).value_or("<no answer>");
    EXPECT_NE(counts.find(" busy 0 failed 0"), std::string::npos) << counts;
  }
  EXPECT_EQ(daemon->CloseAndWait(), 0);
  EXPECT_EQ(other->CloseAndWait(), 0);
}

// The daemon pattern with an early close: the parent closes its stream and
// ends right after the fork, while the child goes on. The child's cache
// block must live on, shared with later programs.
TEST_F(SurroundingsTest, ADaemonWhoseParentClosedAtOnceKeepsSharingItsCaches) {
  auto daemon = Host({});
  ASSERT_NE(daemon, nullptr);
  ReadWithBits(*daemon, "0x34");
  EXPECT_EQ(Ask(*daemon, "daemonize"), "ok");
  auto other = Host({});
  ASSERT_NE(other, nullptr);
  ReadWithBits(*other, "0x12");
  EXPECT_EQ(Ask(*daemon, "read 0x10").substr(0, 2), "ok");
  EXPECT_NE(AdapterState().find("read_bits=0x0034"), std::string::npos) << AdapterState();
  EXPECT_EQ(other->CloseAndWait(), 0);
  daemon->CloseAndWait();  // the parent's status; the child ends with its input
}

// A peer stopped in the middle of an exchange (Ctrl-Z on a long dump, a
// debugger) holds the adapter's lock: another process's read, and a fork
// beside a discovery, come back within 10 s, the read naming the holder.
TEST_F(SurroundingsTest, APeerStoppedMidExchangeHoldsNobodyForever) {
  auto peer = Host({});
  auto reader = Host({});
  auto forker = Host({});
  ASSERT_NE(peer, nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(forker, nullptr);
  EXPECT_EQ(Ask(*peer, "set SPIPORT 0"), "ok");
  EXPECT_EQ(Ask(*reader, "set SPIPORT 0"), "ok");
  const std::string pid = Ask(*peer, "pid").substr(3);
  // The adapter counts a request when it arrives, before its stalled reply:
  // once the count moves, the peer waits for its reply, holding the lock,
  // and is stopped there. A machine slow enough to let the 900 ms go by
  // first lets the peer finish its exchange (the reader's read then simply
  // succeeds): the scenario is run again then, three times at most.
  const auto exchanges = [&] {
    const std::string stats = emulator_->Control("stats tovik00");
    return std::stoul(stats.substr(stats.find("exchanges=") + 10));
  };
  std::string read;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_EQ(emulator_->Control("stall tovik00 900"), "ok");
    const unsigned long before = exchanges();
    ASSERT_TRUE(peer->Send("read 0x10"));
    const Clock::time_point sent = Clock::now();
    while (exchanges() == before && Clock::now() - sent < 10s) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_NE(exchanges(), before) << "the peer's request never reached the adapter";
    ASSERT_EQ(::kill(std::stoi(pid), SIGSTOP), 0);
    ASSERT_EQ(emulator_->Control("stall tovik00 0"), "ok");

    const Clock::time_point start = Clock::now();
    read = reader->Ask("read 0x10", 10s).value_or("<no answer>");
    EXPECT_LT(Clock::now() - start, 10s);
    if (read.rfind("ok", 0) != 0) break;
    ASSERT_EQ(::kill(std::stoi(pid), SIGCONT), 0);
    ASSERT_NE(peer->ReadLine(5s), std::nullopt);
  }
  EXPECT_EQ(read.rfind("failed 516 The lock ", 0), 0u) << read;
  EXPECT_NE(read.find(" is held by process " + pid + ", which is stopped"), std::string::npos)
      << read;
  // The system text ends its line; the library's words follow.
  const std::string words = reader->ReadLine(1s).value_or("<no answer>");
  EXPECT_EQ(words.rfind(": Unable to obtain the adapter's mutex", 0), 0u) << words;
  const std::string forked = forker->Ask("discover-fork", 10s).value_or("<no answer>");
  ASSERT_EQ(forked.rfind("ok fork_ms=", 0), 0u) << forked;
  EXPECT_LT(std::stoi(forked.substr(11)), 10000) << forked;

  ASSERT_EQ(::kill(std::stoi(pid), SIGCONT), 0);
  EXPECT_NE(peer->ReadLine(5s), std::nullopt);
  // Once the peer goes on, so does everybody.
  EXPECT_EQ(Ask(*reader, "read 0x10").substr(0, 2), "ok");
  EXPECT_EQ(peer->CloseAndWait(), 0);
  EXPECT_EQ(reader->CloseAndWait(), 0);
  EXPECT_EQ(forker->CloseAndWait(), 0);
}

// A set-user-id host obeys none of the invoking user's variables: it appends
// no trace lines where OSTRANE_TRACE says, makes no files where
// LODERA_RUNTIME_DIR says, and looks for adapters where they are, not where
// TOVIK_DEVICE_DIR says (so it finds this test's none).
TEST_F(SurroundingsTest, ASetUserIdHostIgnoresTheInvokingUsersEnvironment) {
  std::string why;
  const std::optional<User> user = AccountlessUser(why);
  if (!user) GTEST_SKIP() << why;
  OpenTreeTo();
  WithoutStateDirectory();
  const std::string host = env_.root() + "/setuid_host";
  std::filesystem::copy_file(LODERA_NAMESPACE_HOST, host);
  ASSERT_EQ(::chown(host.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(host.c_str(), 04755), 0);
  const std::string chosen = DirOf(*user, "chosen");
  std::vector<std::string> args = {"LODERA_RUNTIME_DIR=" + chosen,
                                   "OSTRANE_TRACE=" + chosen + "/trace"};
  args.insert(args.end(), user->command.begin(), user->command.end());
  args.push_back("/bin/sh");
  args.push_back("-c");
  // Whether this file system lets a set-user-id program run as such.
  args.push_back("[ \"$(stat -c %u \"$0\")\" = 0 ] && exec \"$0\"");
  args.push_back(host);
  auto setuid = ChildProcess::Start("/usr/bin/env", args);
  ASSERT_NE(setuid, nullptr);
  const std::string pid = Ask(*setuid, "pid");
  if (pid.rfind("ok ", 0) != 0) GTEST_SKIP() << "the set-user-id host does not run here: " << pid;
  std::ifstream status("/proc/" + pid.substr(3) + "/status");
  std::string line;
  bool setuid_root = false;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) setuid_root = line.find("\t0\t") != std::string::npos;
  }
  if (!setuid_root) {
    setuid->CloseAndWait();
    GTEST_SKIP() << "this file system does not honour the set-user-id bit (nosuid)";
  }
  EXPECT_EQ(Ask(*setuid, "set SPIPORT 0").rfind("failed 514 ", 0), 0u);
  EXPECT_EQ(setuid->CloseAndWait(), 0);
  EXPECT_EQ(FilesIn(chosen), std::vector<std::string>{});
}

// Lock files of adapters that are long gone do not pile up in the account's
// place: a discovery lets go those that nobody holds, and keeps the held.
TEST_F(SurroundingsTest, LockFilesOfGoneAdaptersDoNotPileUp) {
  const std::string place = env_.runtime_dir() + "/lodera";
  ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
  for (const char* name :
       {"qel_mutex_-gone-tovik00", "qel_mutex_-gone-tovik01", "qel_mutex_-held"}) {
    std::ofstream(place + "/" + name).flush();
  }
  const int held = ::open((place + "/qel_mutex_-held").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_SETLK, &whole), 0);
  auto host = Host({});  // discovers when its stream opens
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(Ask(*host, "set SPIPORT 0"), "ok");
  EXPECT_EQ(FilesIn(place), std::vector<std::string>{"qel_mutex_-held"});
  EXPECT_EQ(host->CloseAndWait(), 0);
  ::close(held);
}

// A full file system under the library's files: the host gets 260, never
// SIGBUS. Run in a child with a mount namespace of its own and a small
// tmpfs as the account's place (the driver here offers no state directory).
TEST_F(SurroundingsTest, AFullFileSystemGives260NotASignal) {
  WithoutStateDirectory();
  const std::string full = env_.root() + "/full";
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
      ::_exit(77);
    }
    ::mkdir((full + "/lodera").c_str(), 0700);
    // Fill it.
    const int fd = ::open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    char block[4096] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    ::setenv("LODERA_RUNTIME_DIR", full.c_str(), 1);
    int stream = -1;
    if (spifns_stream_init(&stream) != 0) ::_exit(2);
    SpiAction set{};
    set.type = SPIACTION_SETVAR;
    set.name = "SPIPORT";
    set.value = "0";
    if (spifns_stream_sequence(stream, &set, 1) != 0) ::_exit(3);
    set.name = "SPI_DELAY";
    set.value = "4";
    const int failed = spifns_stream_sequence(stream, &set, 1);
    const int code = spifns_get_last_error32(nullptr, nullptr);
    spifns_stream_close(stream);
    ::_exit(failed != 0 && code == 260 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "this machine does not let a test mount a tmpfs in a namespace of its own";
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure or not 260 (2-4: an earlier step failed)";
}

// A host started with 0, 1 and 2 closed: the library's files and sockets
// stay off them, so what the host then writes to 1 and 2 lands in none of
// them, and another process still reads the delay the adapter has.
TEST_F(SurroundingsTest, AHostWithoutStandardDescriptorsWritesIntoNoFileOfTheLibrary) {
  const std::string name_space = socket_ + ".state";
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
  const std::string name_space = socket_ + ".state";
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
  // The refusals first: a socket found trustworthy for good (root's, in a
  // directory nobody else may write in) is not examined again by this
  // process, and only root could change that behind its back.
  const std::vector<Case> cases = {
      {"foreign socket", true, 0755,
       "The device socket " + socket_ + " belongs to uid " + uid +
           ", neither root nor this user (uid 0)"},
      {"writable directory", false, 0777,
       "The device directory " + env_.device_dir() + " (of " + socket_ +
           ", owned by root (uid 0)) is writable by others (mode 0777)"},
      {"group-writable directory", false, 0775, ""},
      {"trusted", false, 0755, ""},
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
