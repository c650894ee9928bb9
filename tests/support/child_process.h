// A child process for tests: started without a shell, its stdout lines collected on a thread of
// their own, its exit awaited with a timeout, killed if still running at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lm::test {

class Child {
public:
  // `extra_env` entries ("NAME=value") replace the test's own variables of the same name.
  explicit Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::vector<std::string> lines();
  // The exit status, or nullopt when the process still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // The exit status if it has ended, without waiting.
  std::optional<int> poll();
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends `sig` to the process while it runs.
  void signal(int sig);

private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Starts an Xvfb of the test's own in `xvfb`, reached through its abstract socket only (no socket
// file), on a display number from `first` up with neither a lock nor a socket file: a server
// killed elsewhere on this machine can leave a stale socket behind, which Xvfb's own choice of a
// free number ignores. Returns the display number, or "" when none could be started.
std::string start_abstract_only_xvfb(std::unique_ptr<Child>& xvfb, int first,
                                     const std::string& screen);

} // namespace lm::test
