#include "platform/linux/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>
#include <thread>

namespace lm::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_write_fd = -1; // set once before the handlers are installed

void on_signal_handler(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t n = ::write(g_write_fd, &byte, 1); // async-signal-safe
  errno = saved;
}

} // namespace

Result<void> watch_termination_signals(std::function<void(int signal)> on_signal) {
  if (g_write_fd >= 0) return fail(ErrorCode::kInvalidArgument, "signals are already watched");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return fail(ErrorCode::kUnavailable, "signal pipe: ", std::strerror(errno));
  // A handler never blocks: should the pipe ever be full, the signal is already on its way.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_write_fd = fds[1];
  try {
    std::thread([read_fd = fds[0], on_signal = std::move(on_signal)] {
      for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 1) {
          on_signal(byte);
          return;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(ErrorCode::kUnavailable, "signal watcher: ", e.what());
  }
  struct sigaction action {};
  action.sa_handler = on_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) {
    if (::sigaction(signal, &action, nullptr) != 0)
      return fail(ErrorCode::kUnavailable, "sigaction: ", std::strerror(errno));
  }
  return {};
}

void end_as_signalled(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(signal);
  ::_exit(128 + signal);
}

} // namespace lm::platform
