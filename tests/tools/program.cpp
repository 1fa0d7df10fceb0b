/*
 * Starts a child with pipes on its three standard streams and lets a test talk to it line by line
 * or collect everything at the end. ReadLine and Wait share the output buffer, so whatever
 * ReadLine has not handed out appears in Wait's result. A descriptor or pid of -1 means closed or
 * already reaped, and the methods test for it. Wait closes the child's input and reaps it, so it
 * comes last in a conversation.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// Handing this to the child passes on changes the test made with setenv, such as redirected
// directories.
extern char** environ;

namespace lodera::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait without limit".
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Appends what is readable on `fd`; false at end of output (the fd is closed).
bool Drain(int& fd, std::string& buffer) {
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Nothing was read, but the stream has not ended either; the caller polls again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  ::close(fd);
  // The descriptor is passed by reference, so this marks the stream as ended in the caller's
  // Program.
  fd = -1;
  return false;
}

}  // namespace

std::unique_ptr<Program> Program::Start(const std::string& path,
                                        const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(err, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on descriptors 0 to 2, while the original pipe ends close at exec.
  // Otherwise the child would hold the write end of its own input and never see it end.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> storage{path};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings in storage, so storage must be complete before the pointers are
  // taken and must live until the spawn call returns.
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent gives up its copies of the child's ends whether or not the spawn worked. While it
  // held a write end, reading the output would never reach the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Program> program(new Program());
  program->pid_ = pid;
  program->in_ = in[1];
  program->out_ = out[0];
  program->err_ = err[0];
  return program;
}

Program::~Program() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  // Wait sets pid_ to -1 once it has reaped the child, which keeps this from signalling a pid that
  // the system may have given to another process.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void Program::Signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

// Lines already in the buffer can still be read afterwards; then ReadLine returns nothing.
void Program::CloseOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

bool Program::Send(const std::string& line) {
  if (in_ < 0) return false;
  const std::string text = line + "\n";
  return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Looks in the buffer before polling, because one read may bring several lines. An unfinished last
// line is not returned here; it stays in the buffer for Wait.
std::optional<std::string> Program::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = out_buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = out_buffer_.substr(0, end);
      out_buffer_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, Remaining(deadline));
    if (ready == 0) return std::nullopt;
    if (ready > 0 && !Drain(out_, out_buffer_)) continue;
  }
}

std::optional<std::string> Program::Ask(const std::string& line,
                                        std::chrono::milliseconds timeout) {
  if (!Send(line)) return std::nullopt;
  return ReadLine(timeout);
}

ProgramResult Program::Wait(std::chrono::milliseconds timeout) {
  ProgramResult result;
  // A program that reads its input to the end can finish only once this end is closed.
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  const auto deadline = Clock::now() + timeout;
  while ((out_ >= 0 || err_ >= 0) && Remaining(deadline) > 0) {
    // Both streams are watched together, so the child cannot block on a full error pipe while the
    // test waits for output. poll ignores an entry whose descriptor is -1.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, Remaining(deadline)) <= 0) continue;
    // A closed pipe may report POLLHUP without POLLIN. Drain must run then too, since its read of
    // zero bytes is what closes the descriptor and lets the loop end.
    if (out_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) Drain(out_, out_buffer_);
    if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) Drain(err_, err_buffer_);
  }
  result.out = std::move(out_buffer_);
  result.err = std::move(err_buffer_);
  if (out_ >= 0 || err_ >= 0) {
    ::kill(pid_, SIGKILL);  // past the deadline
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    result.err += "\n[killed: no end within the time limit]";
    return result;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal has no exit status and gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  auto program = Program::Start(path, args);
  if (!program) return ProgramResult{-1, "", "cannot start " + path};
  return program->Wait(timeout);
}

}  // namespace lodera::test
