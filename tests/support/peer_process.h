// A helper process a test starts as its peer (a Python server on loopback): its stdout is read
// line by line, closing its stdin asks it to end, and it is killed if it does not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lm::test {

class PeerProcess {
public:
  // Starts argv[0] (a full path) with the arguments; nullopt-like state when spawning fails
  // (running() is false).
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line of its stdout (without the newline), or nullopt at its end or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
};

} // namespace lm::test
