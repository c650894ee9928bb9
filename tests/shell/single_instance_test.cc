// The single instance without a session bus: a lock file and a Unix socket in the runtime
// folder. A later claim hands its arguments and working directory to the first one, whose
// handler runs when the first one's main loop turns.
#include "platform/linux/single_instance.h"

#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace lm::platform {
namespace {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

TEST(SocketInstance, ALaterClaimIsForwardedToTheFirstOne) {
  test::TempDir run;
  LinuxSingleInstanceOptions options{false, run.path().string()};
  // A socket file left by an instance that died is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string stale = (run.path() / "org.loamstead.test.instance").string();
    std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  LinuxSingleInstance first(options);
  std::vector<Launch> seen;
  SecondLaunchHandlers handlers;
  handlers.second_launch = [&](std::vector<std::string> args, std::string cwd) {
    seen.push_back({std::move(args), std::move(cwd)});
  };
  auto role = first.claim("org.loamstead.test", {"prog"}, "/", handlers);
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_EQ(*role, InstanceRole::kPrimary);
  EXPECT_EQ(first.channel(), "socket");

  auto later = std::async(std::launch::async, [&] {
    LinuxSingleInstance second(options);
    return second.claim("org.loamstead.test", {"prog", "loamstead://nav/settings", "two words"}, "/work", {});
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"prog", "loamstead://nav/settings", "two words"}));
  EXPECT_EQ(seen[0].cwd, "/work");
  auto forwarded = later.get();
  ASSERT_TRUE(forwarded) << forwarded.error().message;
  EXPECT_EQ(*forwarded, InstanceRole::kForwarded);

  // A malformed message is answered as refused and reaches no handler.
  auto garbage = std::async(std::launch::async, [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (run.path() / "org.loamstead.test.instance").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string("no connect");
    (void)!::write(fd, "{\"args\":[1]}", 12);
    ::shutdown(fd, SHUT_WR);
    char c = 0;
    std::string answer = ::read(fd, &c, 1) == 1 ? std::string(1, c) : "";
    ::close(fd);
    return answer;
  });
  while (garbage.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_EQ(garbage.get(), "1");
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SocketInstance, AnInvalidIdentifierIsRefused) {
  test::TempDir run;
  LinuxSingleInstance instance({false, run.path().string()});
  auto role = instance.claim("not/an id", {}, "/", {});
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message, "single instance: invalid application id not/an id");
}

}  // namespace
}  // namespace lm::platform
