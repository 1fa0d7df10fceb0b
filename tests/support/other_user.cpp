#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace lodera::test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// uids from 0x70000000 on: above the ranges that systems hand to accounts,
// dynamic users and containers, below 2^31. A test process takes 16 of them
// at (pid << 4); a pid is below 2^22, so a range spans 2^26 uids, and a uid
// taken by an account moves the process to the next range.
constexpr uid_t kFirstUid = 0x70000000;
constexpr uid_t kRangeSpan = uid_t{1} << 26;
constexpr unsigned kRanges = 3;
constexpr unsigned kIndices = 16;

bool Known(uid_t uid) {
  return ::getpwuid(uid) != nullptr || ::getgrgid(static_cast<gid_t>(uid)) != nullptr;
}

// Runs `argv` with its standard output and error into one pipe, for at most
// `seconds`; its exit status (or -1 when it could not start, was killed or
// ran too long) and what it wrote.
int Run(const std::vector<std::string>& argv, std::string& output, int seconds = 20) {
  output.clear();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (error != 0) {
    ::close(pipe_fds[0]);
    output = argv[0] + ": " + std::strerror(error);
    return -1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd ready{pipe_fds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    output += "(still running after " + std::to_string(seconds) + " s)";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes `lines` to `path`, readable by every user.
void WriteFile(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream file(path, std::ios::trunc);
  for (const std::string& line : lines) file << line << '\n';
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), 0644);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Whether users other than root may reach `path` and use it as `bits` asks
// (S_IXOTH to execute, S_IROTH to read): the file's mode and the search bit
// of every directory on the way, both as `path` names them and where its
// symbolic links lead. The uids of OtherUser own nothing and belong to no
// group of the machine, so the bits for others are the ones that apply.
bool OpenToOthers(const std::string& path, mode_t bits) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || (info.st_mode & bits) != bits) return false;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (const std::filesystem::path& file : {std::filesystem::absolute(path, ec), real}) {
    for (std::filesystem::path dir = file.parent_path();; dir = dir.parent_path()) {
      if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
      if (dir == dir.parent_path()) break;
    }
  }
  return true;
}

// The libraries `program` loads, by the name it asks for, with the file the
// loader finds for it: ldd's "NAME => PATH (ADDRESS)" lines.
bool Libraries(const std::string& program, std::vector<std::pair<std::string, std::string>>& found,
               std::string& why) {
  std::string output;
  if (Run({"/usr/bin/ldd", program}, output) != 0) {
    why = "ldd " + program + " failed: " + Trimmed(output);
    return false;
  }
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;  // the loader, the vDSO
    const std::size_t name = line.find_first_not_of(" \t");
    const std::size_t end = line.find(" (", arrow);
    std::string path = line.substr(arrow + 4, end == std::string::npos ? end : end - arrow - 4);
    if (path.empty() || path[0] != '/') {
      why = program + " needs a library that ldd does not find: " + Trimmed(line);
      return false;
    }
    found.emplace_back(line.substr(name, arrow - name), std::move(path));
  }
  return true;
}

}  // namespace

std::optional<ReachableProgram> ReachableByOthers(const std::string& program,
                                                  const std::string& dir, std::string& why) {
  std::vector<std::pair<std::string, std::string>> libraries;
  if (!Libraries(program, libraries, why)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> closed;
  for (const auto& library : libraries) {
    if (!OpenToOthers(library.second, S_IROTH)) closed.push_back(library);
  }
  if (closed.empty() && OpenToOthers(program, S_IXOTH)) return ReachableProgram{program, {}};

  const std::string lib_dir = dir + "/lib";
  for (const std::string& made : {dir, lib_dir}) {
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
      why = "cannot make " + made + " for a copy of " + program + ": " + std::strerror(errno);
      return std::nullopt;
    }
    ::chmod(made.c_str(), 0755);  // not narrowed by the umask
  }
  // A copy made earlier in the test stays: a host may be running it.
  const auto put = [&why](const std::string& from, const std::string& to, mode_t mode) {
    std::error_code ec;
    if (std::filesystem::exists(to, ec)) return true;
    if (!std::filesystem::copy_file(from, to, ec) || ::chmod(to.c_str(), mode) != 0) {
      why = "cannot copy " + from + " to " + to + ": " +
            (ec ? ec.message() : std::string(std::strerror(errno)));
      return false;
    }
    return true;
  };
  const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  if (!put(program, copy, 0755)) return std::nullopt;
  for (const auto& [name, path] : closed) {
    if (!put(path, lib_dir + "/" + name, 0644)) return std::nullopt;
  }
  std::string search = lib_dir;
  if (const char* inherited = std::getenv("LD_LIBRARY_PATH");
      inherited != nullptr && *inherited != '\0') {
    search += std::string(":") + inherited;
  }
  return ReachableProgram{copy, {"/usr/bin/env", "LD_LIBRARY_PATH=" + search}};
}

std::optional<OtherUser> OtherUser::Pick(unsigned index, std::string& why) {
  if (index >= kIndices) {
    why = "OtherUser::Pick takes an index below " + std::to_string(kIndices);
    return std::nullopt;
  }
  const uid_t slot = (static_cast<uid_t>(::getpid()) << 4) | index;
  for (unsigned range = 0; range < kRanges; ++range) {
    const uid_t uid = kFirstUid + range * kRangeSpan + slot;
    if (!Known(uid)) {
      return OtherUser(uid, static_cast<gid_t>(uid), "lodera-user" + std::to_string(index));
    }
  }
  why = "every uid this test could take for another user (" + std::to_string(kFirstUid + slot) +
        " and " + std::to_string(kRanges - 1) +
        " more) belongs to an account or group of this machine";
  return std::nullopt;
}

std::vector<std::string> OtherUser::Command(const AccountDatabase* accounts) const {
  std::vector<std::string> command = {kSetpriv, "--reuid=" + std::to_string(uid_),
                                      "--regid=" + std::to_string(gid_), "--clear-groups"};
  if (accounts != nullptr) {
    command.push_back("/usr/bin/env");
    for (std::string& variable : accounts->Environment()) command.push_back(std::move(variable));
  }
  return command;
}

bool OtherUser::CanRun(const std::string& program, std::string& why,
                       const AccountDatabase* accounts) const {
  // What the hosts will meet, as they will meet it: the uid setpriv gives,
  // the entry the wrapper serves and the program at the end of a path of
  // directories that must let the user pass.
  constexpr const char* kProbe = R"sh(
test "$(id -u)" = "$1" || { echo "it ran as uid $(id -u)"; exit 1; }
test -z "$2" || getent passwd "$1" | grep -q "^$2:" ||
  { echo "libnss-wrapper does not give it the test's entry"; exit 1; }
test -x "$3" ||
  { echo "it cannot execute $3 (a directory on the way is closed to other users)"; exit 1; }
)sh";
  std::vector<std::string> command = Command(accounts);
  command.insert(command.end(), {"/bin/sh", "-c", kProbe, "probe", std::to_string(uid_),
                                 accounts != nullptr ? name_ : "", program});
  std::string output;
  if (Run(command, output) == 0) return true;
  why = "cannot run " + program + " as uid " + std::to_string(uid_) +
        (accounts != nullptr ? " with an account database of the test's own" : "") + ": " +
        (Trimmed(output).empty() ? "the probe failed" : Trimmed(output));
  return false;
}

AccountDatabase::AccountDatabase(std::string dir)
    : passwd_(dir + "/passwd"),
      group_(dir + "/group"),
      tsan_suppressions_(dir + "/tsan-suppressions"),
      passwd_lines_{"root:x:0:0:root:/root:/bin/sh"},
      group_lines_{"root:x:0:"} {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
  }
  ::chmod(dir.c_str(), 0755);  // not narrowed by the umask
  Write();
  WriteFile(tsan_suppressions_, {"mutex:libnss_wrapper.so"});
}

void AccountDatabase::Add(const OtherUser& user, const std::string& home) {
  const std::string uid = std::to_string(user.uid());
  const std::string gid = std::to_string(user.gid());
  passwd_lines_.push_back(user.name() + ":x:" + uid + ":" + gid + ":" + user.name() + ":" + home +
                          ":/bin/sh");
  group_lines_.push_back(user.name() + ":x:" + gid + ":");
  Write();
}

std::vector<std::string> AccountDatabase::Environment() const {
  // Sanitizer builds of the hosts take the preloaded wrapper as follows.
  // AddressSanitizer refuses to start a host when a library is preloaded
  // ahead of its runtime ("ASan runtime does not come first in initial
  // library list"). Preloading the runtime first instead would take its path
  // from the build and load it into every uninstrumented program the hosts
  // are started through or start (a shell, Python), whose leak checks then
  // report those programs' own leaks at exit. Turning the check off is
  // enough: the wrapper defines none of the functions the runtime must own
  // (the allocator), only the account look-ups, which it then answers for
  // instrumented and uninstrumented programs alike. ThreadSanitizer reports
  // the wrapper's own destructor unlocking mutexes that it never saw locked
  // (at exit, whoever preloads first), which fails the host's exit status;
  // those reports, and only those, are suppressed.
  // NAME=VALUE, ours added to what the test's own environment says: first
  // in the preload list, last among the sanitizer options (where the last
  // of a repeated option holds).
  const auto with = [](const char* name, const std::string& ours, bool first) {
    std::string text = std::string(name) + "=";
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return text.append(ours);
    if (first) return text.append(ours).append(":").append(value);
    return text.append(value).append(":").append(ours);
  };
  return {with("LD_PRELOAD", "libnss_wrapper.so", true), "NSS_WRAPPER_PASSWD=" + passwd_,
          "NSS_WRAPPER_GROUP=" + group_, with("ASAN_OPTIONS", "verify_asan_link_order=0", false),
          with("TSAN_OPTIONS", "suppressions=" + tsan_suppressions_, false)};
}

void AccountDatabase::Write() const {
  WriteFile(passwd_, passwd_lines_);
  WriteFile(group_, group_lines_);
}

}  // namespace lodera::test
