// Another local user posing as the running instance: a throw-away system user (made when the
// tests run as root) and a forked child, switched to that user, that holds the lock and listens
// on the instance socket, then counts what a later launch sends it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace lm::test {

// A user that exists while this lives; not ready (with a reason) unless the tests run as root.
class ThrowAwayUser {
public:
  ThrowAwayUser() {
    if (::geteuid() != 0) {
      why_not_ = "needs root to create a second user";
      return;
    }
    name_ = "lmsi" + std::to_string(::getpid());
    std::string cmd =
        "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_not_ = "useradd failed";
      name_.clear();
      return;
    }
    if (passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    } else {
      why_not_ = "the new user is not known";
    }
  }
  ~ThrowAwayUser() {
    if (!name_.empty()) (void)!std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  ThrowAwayUser(const ThrowAwayUser&) = delete;
  ThrowAwayUser& operator=(const ThrowAwayUser&) = delete;

  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

private:
  std::string name_;
  std::string why_not_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The fake running instance. `switch_first`: become the other user before making the lock and
// the socket (a shared folder); otherwise make them as ourselves and switch before listen(), so
// the files are ours and only the listener is foreign.
class ForeignPrimary {
public:
  ForeignPrimary(const ThrowAwayUser& user, const std::string& dir, const std::string& app_id,
                 bool switch_first) {
    const std::string lock = dir + "/" + app_id + ".lock";
    const std::string sock = dir + "/" + app_id + ".instance";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    const uid_t uid = user.uid();
    const gid_t gid = user.gid();
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::close(fds[0]);
      auto become = [&] {
        return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
      };
      if (switch_first && !become()) ::_exit(2);
      int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
      if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
      int listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ::unlink(sock.c_str());
      if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        ::_exit(4);
      if (switch_first) ::chmod(sock.c_str(), 0777);
      if (!switch_first && !become()) ::_exit(2);
      if (::listen(listen_fd, 8) != 0) ::_exit(5);
      (void)!::write(fds[1], "R", 1);
      int received = -1; // no connection at all
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 4000) == 1) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        received = 0;
        char buf[512];
        for (;;) {
          pollfd q{fd, POLLIN, 0};
          if (::poll(&q, 1, 2000) != 1) break;
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          received += static_cast<int>(n);
        }
        (void)!::send(fd, "0", 1, MSG_NOSIGNAL); // and claims to have taken it
        ::close(fd);
      }
      (void)!::write(fds[1], &received, sizeof received);
      ::_exit(0);
    }
    ::close(fds[1]);
    pipe_ = fds[0];
    char c = 0;
    pollfd p{pipe_, POLLIN, 0};
    listening_ = ::poll(&p, 1, 10000) == 1 && ::read(pipe_, &c, 1) == 1 && c == 'R';
  }
  ~ForeignPrimary() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) ::close(pipe_);
  }
  ForeignPrimary(const ForeignPrimary&) = delete;
  ForeignPrimary& operator=(const ForeignPrimary&) = delete;

  bool listening() const { return listening_; }

  // How many bytes a later launch sent (-1: it did not even connect); waits for the child's
  // report, which comes at the latest a few seconds after it started listening.
  std::optional<int> received() {
    int count = 0;
    pollfd p{pipe_, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1 || ::read(pipe_, &count, sizeof count) != sizeof count)
      return std::nullopt;
    return count;
  }

private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool listening_ = false;
};

} // namespace lm::test
