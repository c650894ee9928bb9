// posix_spawn-based child processes: three pipes, an own process group, interruptible pipe reads
// (poll over the pipe and an eventfd) and non-reaping waits, so the group can still be signalled
// safely after the leader has ended.
#include "platform/linux/posix_process_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "platform/process_launcher.h"

namespace lm::platform {
namespace {

std::string os_text(int err) {
  return std::strerror(err);
}

using Fd = UniqueFd;

class FdPipeReader final : public PipeReader {
public:
  FdPipeReader(Fd fd, Fd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  [[nodiscard]] Result<std::size_t> read(std::span<char> out) override {
    for (;;) {
      std::array<pollfd, 2> fds{{{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return fail(ErrorCode::kIo, "pipe poll: ", os_text(errno));
      }
      if (fds[1].revents != 0) return std::size_t{0};
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(fd_.get(), out.data(), out.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(ErrorCode::kIo, "pipe read: ", os_text(errno));
      }
      return static_cast<std::size_t>(n);
    }
  }

  void interrupt() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

private:
  Fd fd_;
  Fd wake_;
};

std::shared_ptr<PipeReader> make_reader(Fd fd) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return std::make_shared<FdPipeReader>(std::move(fd), std::move(wake));
}

// What /proc/<pid>/stat says of a process: its parent, its group and when it started (in clock
// ticks since boot, which tells a process from a later one with the same pid).
struct ProcStat {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  unsigned long long start = 0;
};

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[32];
  (void)std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: the fields start after the last ")".
  const char* rest = std::strrchr(buf, ')');
  if (rest == nullptr) return std::nullopt;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads itrealvalue starttime ...
  constexpr int kStartField = 19;
  char state = 0;
  long long parent = -1;
  long long group = -1;
  unsigned long long start = 0;
  const char* p = rest + 1;
  for (int field = 0; field <= kStartField; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return std::nullopt;
    if (field == 0) {
      state = *p;
    } else if (field == 1 || field == 2 || field == kStartField) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long value = std::strtoull(p, &end, 10);
      if (end == p || errno != 0) return std::nullopt;
      if (field == 1) parent = static_cast<long long>(value);
      if (field == 2) group = static_cast<long long>(value);
      if (field == kStartField) start = value;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  if (state == 'Z' || state == 'X') return std::nullopt; // gone but for its exit status
  return ProcStat{pid, static_cast<pid_t>(parent), static_cast<pid_t>(group), start};
}

// Every live process of the system, as far as /proc shows them.
std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (auto st = read_proc_stat(static_cast<pid_t>(pid))) out.push_back(*st);
  }
  ::closedir(dir);
  return out;
}

int exit_value(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  // Killed or dumped: the shell's convention, 128 + signal number.
  return 128 + info.si_status;
}

enum class Wrote { kAll, kWouldBlock, kFailed };

// Writes what the non-blocking pipe `fd` takes now, from `done` on. SIGPIPE is blocked on this
// thread meanwhile, and one the write raised is taken back, so a reader that has gone only ends
// the write.
Wrote write_now(int fd, std::string_view data, std::size_t& done) {
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  Wrote result = Wrote::kAll;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      result = Wrote::kWouldBlock;
    } else {
      if (errno == EPIPE) {
        timespec none{};
        (void)::sigtimedwait(&pipe_set, nullptr, &none);
      }
      result = Wrote::kFailed;
    }
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// The body of a child's input writer: writes the rest of `data` as the pipe takes it, until
// done, the reader's end is gone, or `wake` is signalled. The pipe end closes when it returns.
void write_input(Fd fd, const std::string& data, std::size_t done, int wake) {
  while (done < data.size()) {
    std::array<pollfd, 2> fds{{{fd.get(), POLLOUT, 0}, {wake, POLLIN, 0}}};
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if (fds[0].revents != 0 && write_now(fd.get(), data, done) == Wrote::kFailed) return;
  }
}

class PosixChild final : public ChildProcess {
public:
  PosixChild(pid_t pid, Fd in, Fd out, Fd err)
      : pid_(pid), stdin_(std::move(in)), stdout_(make_reader(std::move(out))),
        stderr_(make_reader(std::move(err))),
        stdin_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

  ~PosixChild() override {
    stdin_.reset();
    if (writer_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stdin_wake_.get(), &one, sizeof one);
      writer_.join();
    }
    if (!exit_) {
      auto ended = wait_for(std::chrono::milliseconds(0));
      if (!ended || !*ended) (void)signal_group(StopSignal::kKill);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::shared_ptr<PipeReader> stdout_reader() override { return stdout_; }
  std::shared_ptr<PipeReader> stderr_reader() override { return stderr_; }
  void close_stdin() override { stdin_.reset(); }

  [[nodiscard]] Result<void> send_stdin(std::string data) override {
    if (!stdin_ || writer_.joinable())
      return fail(ErrorCode::kInvalidArgument, "standard input is already closed");
    Fd fd = std::move(stdin_);
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
      return fail(ErrorCode::kUnavailable, "standard input: ", os_text(errno));
    // What the pipe takes at once (a prompt of up to its 64 KiB, as a rule) needs no thread.
    std::size_t done = 0;
    if (write_now(fd.get(), data, done) != Wrote::kWouldBlock) return {};
    if (!stdin_wake_) return fail(ErrorCode::kUnavailable, "standard input: ", os_text(EMFILE));
    try {
      writer_ = std::thread(
          [fd = std::move(fd), data = std::move(data), done, wake = stdin_wake_.get()]() mutable {
            write_input(std::move(fd), data, done, wake);
          });
    } catch (const std::system_error& e) {
      return fail(ErrorCode::kUnavailable, "cannot start the input writer: ", e.what());
    }
    return {};
  }

  [[nodiscard]] Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout) override {
    if (exit_) return exit_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      siginfo_t info{};
      // WNOWAIT leaves the child a zombie: its pid, and so its group id, cannot be reused before
      // the destructor reaps it, which keeps signal_group safe.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno == EINTR) continue;
        return fail(ErrorCode::kIo, "wait: ", os_text(errno));
      }
      if (info.si_pid == pid_) {
        exit_ = exit_value(info);
        return exit_;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::optional<int>{};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      if (pidfd_.get() >= 0) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
      }
    }
  }

  [[nodiscard]] Result<void> signal_group(StopSignal signal) override {
    int sig = signal == StopSignal::kKill ? SIGKILL : SIGTERM;
    note_descendants();
    Result<void> result;
    if (::kill(-pid_, sig) < 0 && errno != ESRCH)
      result = fail(ErrorCode::kIo, "kill: ", os_text(errno));
    // What left the group (a tool's background shell in a session of its own), whether its
    // parent is still there or it has been orphaned since it was seen.
    std::lock_guard guard(escaped_lock_);
    for (const ProcStat& p : escaped_) {
      auto now = read_proc_stat(p.pid);
      if (!now || now->start != p.start) continue; // gone, or the pid is another process's now
      if (now->group == p.pid) (void)::kill(-p.pid, sig);
      (void)::kill(p.pid, sig);
    }
    return result;
  }

  void note_descendants() override {
    std::vector<ProcStat> procs = all_processes();
    std::vector<pid_t> frontier{pid_};
    std::vector<ProcStat> found;
    while (!frontier.empty()) {
      std::vector<pid_t> next;
      for (const ProcStat& p : procs) {
        if (std::find(frontier.begin(), frontier.end(), p.parent) == frontier.end()) continue;
        found.push_back(p);
        next.push_back(p.pid);
      }
      frontier = std::move(next);
    }
    std::lock_guard guard(escaped_lock_);
    for (const ProcStat& p : found) {
      if (p.group == pid_) continue; // the group's signal reaches it
      const bool known = std::any_of(escaped_.begin(), escaped_.end(), [&](const ProcStat& e) {
        return e.pid == p.pid && e.start == p.start;
      });
      if (!known) escaped_.push_back(p);
    }
  }

private:
  pid_t pid_;
  Fd stdin_;
  std::shared_ptr<PipeReader> stdout_;
  std::shared_ptr<PipeReader> stderr_;
  Fd stdin_wake_;
  std::thread writer_;
  Fd pidfd_;
  std::optional<int> exit_;
  // Descendants seen outside the group, kept until the child is gone.
  std::mutex escaped_lock_;
  std::vector<ProcStat> escaped_;
};

class PosixPrivateFile final : public PrivateFile {
public:
  PosixPrivateFile(std::string dir, std::string path)
      : dir_(std::move(dir)), path_(std::move(path)) {}
  ~PosixPrivateFile() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const override { return path_; }

private:
  std::string dir_;
  std::string path_;
};

// The folder private files go in: the user's runtime folder when it is set and absolute.
std::string private_base() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    struct stat st {};
    if (value != nullptr && value[0] == '/' && ::stat(value, &st) == 0 && S_ISDIR(st.st_mode))
      return value;
  }
  return "/tmp";
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to hand to posix_spawn, resolved against this process's folder and PATH before the
// child changes its working directory.
[[nodiscard]] tl::expected<std::string, SpawnError> resolve_program(const std::string& program) {
  if (program.empty()) return tl::unexpected(SpawnError{SpawnFailure::kNotFound, os_text(ENOENT)});
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/') return program;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr)
      return tl::unexpected(SpawnError{SpawnFailure::kOther, os_text(errno)});
    return std::string(cwd) + "/" + program;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  bool denied = false;
  while (!path.empty()) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    struct stat st {};
    denied |= ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  if (denied) return tl::unexpected(SpawnError{SpawnFailure::kOther, os_text(EACCES)});
  return tl::unexpected(SpawnError{SpawnFailure::kNotFound, os_text(ENOENT)});
}

std::optional<SpawnError> check_working_dir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') {
    return SpawnError{SpawnFailure::kOther,
                      "working directory '" + dir + "' is not an absolute path"};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return SpawnError{SpawnFailure::kOther, "working directory '" + dir + "': " + os_text(errno)};
  }
  if (!S_ISDIR(st.st_mode)) {
    return SpawnError{SpawnFailure::kOther, "working directory '" + dir + "': " + os_text(ENOTDIR)};
  }
  return std::nullopt;
}

struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnSetup {
public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

} // namespace

tl::expected<std::unique_ptr<PrivateFile>, SpawnError>
PosixProcessLauncher::make_private_file(std::string_view name, std::string_view text) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return tl::unexpected(SpawnError{SpawnFailure::kOther, "bad private file name"});
  // mkdtemp makes the folder 0700: no other user can look into it, whatever the umask.
  std::string dir = private_base() + "/lm-agent-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr)
    return tl::unexpected(SpawnError{SpawnFailure::kOther, "private folder: " + os_text(errno)});
  auto file = std::make_unique<PosixPrivateFile>(dir, dir + "/" + std::string(name));
  Fd fd(::open(file->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return tl::unexpected(SpawnError{SpawnFailure::kOther, "private file: " + os_text(errno)});
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(SpawnError{SpawnFailure::kOther, "private file: " + os_text(errno)});
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0)
    return tl::unexpected(SpawnError{SpawnFailure::kOther, "private file: " + os_text(errno)});
  return file;
}

tl::expected<std::unique_ptr<ChildProcess>, SpawnError>
PosixProcessLauncher::spawn(const SpawnRequest& request) {
  auto path = resolve_program(request.program);
  LM_TRY(path);
  if (request.working_dir) {
    if (auto bad = check_working_dir(*request.working_dir)) return tl::unexpected(*bad);
  }
  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  if (!in || !out || !err) return tl::unexpected(SpawnError{SpawnFailure::kOther, os_text(errno)});

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions_, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions_, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions_, err->write.get(), 2);
  // Only the three pipes reach the tool, whatever descriptors this process holds without CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  if (request.working_dir)
    posix_spawn_file_actions_addchdir_np(&setup.actions_, request.working_dir->c_str());
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  posix_spawnattr_setsigdefault(&setup.attr_, &all);
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  if (rc != 0) {
    SpawnFailure kind = rc == ENOENT ? SpawnFailure::kNotFound : SpawnFailure::kOther;
    return tl::unexpected(SpawnError{kind, os_text(rc)});
  }
  return std::make_unique<PosixChild>(pid, std::move(in->write), std::move(out->read),
                                      std::move(err->read));
}

} // namespace lm::platform
