/*
 * Runs a helper program as a child process behind two pipes and exchanges lines with it. Start
 * keeps the parent's pipe ends in Impl, Send writes to one, and ReadLine collects bytes from the
 * other until a whole line is there. Kill, CloseAndWait and the destructor all learn of the
 * child's end through Reap, which remembers it, so a pid is not waited for or signalled once it
 * has been collected.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "child_process.h"

extern char** environ;

namespace lodera::test {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int input = -1;   // the child's standard input, our end
  int output = -1;  // the child's standard output, our end
  // Bytes read beyond the last line returned; the next ReadLine starts with them.
  std::string pending;
  bool reaped = false;
  bool killed = false;
  int status = 0;

  bool Reap(bool block) {
    if (reaped) return true;
    int result;
    do {
      result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    // ECHILD means there is nothing left to wait for, so it also counts as reaped and ends the
    // callers' waiting.
    if (result == pid || (result < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program,
                                                  const std::vector<std::string>& args) {
  // Writing to a child that has died must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  // With O_CLOEXEC the child keeps just the dup2 copies at 0 and 1. If it inherited the write end
  // of its own input, it would not see end of input when CloseAndWait closes ours.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  const int error =
      ::posix_spawn(&impl->pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // posix_spawn returns its error number, and Impl has no destructor, so the remaining ends are
  // closed by hand.
  if (error != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return nullptr;
  }
  impl->input = to_child[1];
  impl->output = from_child[0];
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::~ChildProcess() {
  if (!impl_->Reap(false)) Kill();
  if (impl_->input >= 0) ::close(impl_->input);
  if (impl_->output >= 0) ::close(impl_->output);
}

bool ChildProcess::Send(const std::string& line) {
  if (impl_->input < 0) return false;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // A child that has gone makes this fail with EPIPE (SIGPIPE is ignored
    // since Start).
    const ssize_t n = ::write(impl_->input, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  // Fixed once, so output that trickles in does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = impl_->pending.find('\n');
    if (end != std::string::npos) {
      std::string line = impl_->pending.substr(0, end);
      impl_->pending.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait forever; zero still polls once.
    if (left.count() < 0 || impl_->output < 0) return std::nullopt;
    pollfd ready{impl_->output, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::read(impl_->output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the child closed its output
    // One read may hold several lines or part of one: after "ok 1\nok", "ok 1" is returned and
    // "ok" stays for later.
    impl_->pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ChildProcess::Ask(const std::string& line,
                                             std::chrono::milliseconds timeout) {
  if (!Send(line)) return std::nullopt;
  return ReadLine(timeout);
}

void ChildProcess::Kill() {
  // A child that ended by itself is not marked killed.
  if (impl_->Reap(false)) return;
  ::kill(impl_->pid, SIGKILL);
  impl_->killed = true;
  impl_->Reap(true);
}

bool ChildProcess::killed() const {
  return impl_->killed;
}

std::optional<int> ChildProcess::CloseAndWait(std::chrono::milliseconds timeout) {
  if (impl_->input >= 0) {
    ::close(impl_->input);
    impl_->input = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reaping comes before the deadline check, so a zero timeout still reports a child that has
  // ended.
  while (!impl_->Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(impl_->status)) return WEXITSTATUS(impl_->status);
  // Death by a signal follows the shell's convention: SIGKILL (9) gives 137.
  return 128 + WTERMSIG(impl_->status);
}

}  // namespace lodera::test
