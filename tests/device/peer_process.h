// Runs device_peer as a child process and talks to it line by line.
#pragma once

#include <string>

namespace lodera::test {

class PeerProcess {
 public:
  // Starts `program` with the caller's environment (and so its isolation).
  explicit PeerProcess(const std::string& program);
  ~PeerProcess();  // sends "quit" and waits for the child
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  void Send(const std::string& line);
  // The next answer line; "error: timed out" after `timeout_ms`.
  std::string Receive(int timeout_ms = 30000);
  std::string Ask(const std::string& line, int timeout_ms = 30000) {
    Send(line);
    return Receive(timeout_ms);
  }

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
};

}  // namespace lodera::test
