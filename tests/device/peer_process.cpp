/*
 * Starts a program with its standard input and output joined to two pipes and exchanges lines of
 * text with it. Send writes a line, and Receive collects bytes in pending_ until a line is
 * complete, giving an error text on a timeout or when the peer ends. If a pipe or the fork fails,
 * pid_ stays -1, which turns Send and the destructor into no-ops.
 */
#include "peer_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace lodera::test {

PeerProcess::PeerProcess(const std::string& program) {
  signal(SIGPIPE, SIG_IGN);  // a child that died must fail a Send, not end the test
  int down[2];
  int up[2];
  if (pipe(down) != 0) return;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(down[0], 0);
    dup2(up[1], 1);
    // The copies on 0 and 1 are enough; with the write end of its own input left open, the child
    // would never see end of input.
    close(down[0]);
    close(down[1]);
    close(up[0]);
    close(up[1]);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // _exit leaves out the exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  // With the parent's copy of the write end closed, read returns 0 once the child has ended.
  close(down[0]);
  close(up[1]);
  if (pid < 0) {
    close(down[1]);
    close(up[0]);
    return;
  }
  pid_ = pid;
  to_child_ = down[1];
  from_child_ = up[0];
}

PeerProcess::~PeerProcess() {
  if (pid_ <= 0) return;
  Send("quit");
  close(to_child_);
  close(from_child_);
  // Bounded: a child that does not end within 10 s is killed.
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void PeerProcess::Send(const std::string& line) {
  if (pid_ <= 0) return;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(to_child_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string PeerProcess::Receive(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      // One read may bring several lines or part of one, so the rest waits here for the next call.
      pending_.erase(0, end + 1);
      return line;
    }
    // Measured afresh on each pass, so an answer arriving in pieces cannot stretch the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (pid_ <= 0 || left <= 0) return "error: timed out";
    pollfd p{from_child_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "error: timed out";
    char buffer[512];
    const ssize_t n = read(from_child_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "error: peer ended";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace lodera::test
