#include "support/emu_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/test_env.h"

namespace lodera::test {
namespace {

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

EmulatorProcess::~EmulatorProcess() {
  if (pid_ > 0 && status_ < 0) {
    Signal(SIGTERM);
    if (Wait(3000) < 0) {
      Signal(SIGKILL);
      Wait(3000);
    }
  }
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
}

bool EmulatorProcess::Start(const std::vector<std::string>& args, std::string* error,
                            int timeout_ms, std::string program) {
  if (program.empty()) program = BuiltProgram("tovik-emu");
  if (program.empty()) {
    if (error) *error = "tovik-emu is not built";
    return false;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The program must not outlive a test that crashed: it ends with its
    // parent (the thread that started it), so it never holds a test runner's
    // pipes open.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // A process group of its own, whose parent (the test) lives in another:
    // a test that stops it with SIGSTOP keeps it stopped even when the test
    // runner's own group is orphaned (a runner started in the background of
    // a shell that has ended), where the kernel would send the stopped
    // process SIGHUP and SIGCONT.
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int spawn_error = errno;
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (pid_ < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(spawn_error);
    return false;
  }
  std::string line;
  if (!ReadLine(line, timeout_ms) || line != "ready") {
    if (error) *error = "no ready line (got \"" + line + "\")";
    return false;
  }
  return true;
}

std::string EmulatorProcess::Command(const std::string& line, int timeout_ms) {
  std::string text = line + "\n";
  if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return "<no answer>";
  }
  std::string answer;
  return ReadLine(answer, timeout_ms) ? answer : "<no answer>";
}

bool EmulatorProcess::ReadLine(std::string& line, int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    long long left = deadline - NowMs();
    if (left <= 0 || from_child_ < 0) return false;
    pollfd p{from_child_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(from_child_, buffer, sizeof buffer);
    if (got <= 0) return false;
    buffered_.append(buffer, static_cast<std::size_t>(got));
  }
}

void EmulatorProcess::Signal(int signal) const {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, signal);
}

int EmulatorProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return status_;
  long long deadline = NowMs() + timeout_ms;
  while (status_ < 0) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (NowMs() >= deadline) return -1;
    ::usleep(5000);
  }
  return status_;
}

}  // namespace lodera::test
