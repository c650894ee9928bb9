#include "platform/linux/url_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace lm::platform {
namespace {

// Starts `argv` with stdin on /dev/null; the pid, or the errno of the failed start.
[[nodiscard]] Result<pid_t> spawn(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp, never a shell: the address stays one argument whatever it holds.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(ErrorCode::kUnavailable, argv[0], ": ", std::strerror(rc));
  return pid;
}

} // namespace

LinuxUrlOpener::LinuxUrlOpener(std::vector<std::vector<std::string>> handlers,
                               std::chrono::milliseconds settle)
    : handlers_(std::move(handlers)), settle_(settle) {}

Result<void> LinuxUrlOpener::open_url(const std::string& url) {
  LM_TRY(vet_url_for_handler(url));
  std::string tried;
  for (const auto& handler : handlers_) {
    if (handler.empty()) continue;
    std::vector<std::string> argv = handler;
    argv.push_back(url);
    auto pid = spawn(argv);
    if (!pid) {
      tried += tried.empty() ? handler[0] : ", " + handler[0];
      continue;
    }
    // A reaper thread waits for the handler however long it runs, so no zombie is left.
    auto status = std::make_shared<std::promise<int>>();
    std::future<int> exited = status->get_future();
    std::thread([p = *pid, status] {
      int st = 0;
      while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
      status->set_value(st);
    }).detach();
    if (exited.wait_for(settle_) != std::future_status::ready) return {};
    int st = exited.get();
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
    if (WIFEXITED(st)) {
      return fail(ErrorCode::kUnavailable, "open url: ", handler[0], " exited with status ",
                  std::to_string(WEXITSTATUS(st)));
    }
    return fail(ErrorCode::kUnavailable, "open url: ", handler[0], " ended by signal ",
                std::to_string(WTERMSIG(st)));
  }
  return fail(ErrorCode::kUnavailable, "open url: no system handler could be started (", tried,
              ")");
}

} // namespace lm::platform
