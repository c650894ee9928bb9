#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

extern char** environ;

namespace lm::test {

Child::Child(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::set<std::string> replaced;
  for (const auto& e : extra_env) replaced.insert(e.substr(0, e.find('=')));
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (replaced.count(entry.substr(0, entry.find('='))) == 0)
      env_storage.push_back(std::move(entry));
  }
  for (auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  // Not posix_spawn: the child ends with the test process (a kill signal when its parent dies),
  // so that a test that crashes leaves nothing behind that holds its output open and keeps the
  // test runner waiting. Only async-signal-safe calls between fork and exec.
  // A program that cannot be started is told by a pipe that closes on a successful exec.
  int exec_fds[2];
  if (pipe2(exec_fds, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent && dup2(fds[1], 1) >= 0) {
      close(fds[0]);
      close(fds[1]);
      execvpe(args[0], args.data(), env.data());
    }
    const int error = errno;
    (void)!write(exec_fds[1], &error, sizeof error);
    _exit(127);
  }
  close(exec_fds[1]);
  int exec_error = 0;
  if (pid_ > 0 && read(exec_fds[0], &exec_error, sizeof exec_error) > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  close(exec_fds[0]);
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      line.clear();
    }
    close(fd);
  });
}

Child::~Child() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void Child::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

std::vector<std::string> Child::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<int> Child::poll() {
  if (pid_ <= 0) return std::nullopt;
  if (!exited_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = poll()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string start_abstract_only_xvfb(std::unique_ptr<Child>& xvfb, int first,
                                     const std::string& screen) {
  for (int n = first + static_cast<int>(getpid() % 300), tries = 0; tries < 200; ++n, ++tries) {
    const std::string candidate = std::to_string(n);
    if (std::filesystem::exists("/tmp/.X11-unix/X" + candidate) ||
        std::filesystem::exists("/tmp/.X" + candidate + "-lock"))
      continue;
    xvfb = std::make_unique<Child>(std::vector<std::string>{"Xvfb", ":" + candidate, "-displayfd",
                                                            "1", "-nolisten", "tcp", "-nolisten",
                                                            "unix", "-screen", "0", screen});
    if (!xvfb->started()) return "";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (xvfb->lines().empty() && !xvfb->poll() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!xvfb->lines().empty()) return xvfb->lines()[0];
  }
  return "";
}

} // namespace lm::test
