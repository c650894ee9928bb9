// The single instance without a session bus: a lock file and a Unix socket in the runtime
// folder. A later claim hands its arguments and working directory to the first one, whose
// handler runs when the first one's main loop turns. Against it: same-user clients that send
// nothing or drip, a folder others can reach, and another user posing as the running instance.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/linux/single_instance.h"
#include "tests/shell/foreign_primary.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace lm::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
  std::string activation;
};

// Sends `text` as one launch message to the instance at `sock`; its one-byte answer.
std::string send_message(const std::filesystem::path& sock, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.string().size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connect";
  }
  (void)!::write(fd, text.data(), text.size());
  ::shutdown(fd, SHUT_WR);
  char c = 0;
  std::string answer = ::read(fd, &c, 1) == 1 ? std::string(1, c) : "";
  ::close(fd);
  return answer;
}

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval patience{15, 0}; // the test's own bound, far beyond the instance's
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  return fd;
}

// The launch's proof of a user's action, read from what its launcher set: the Wayland token
// first, then the X11 startup id; nothing that could not be passed on as it is.
TEST(LaunchActivation, TheLaunchersTokenOrStartupIdIsTaken) {
  struct Case {
    std::optional<std::string> token, startup_id;
    std::string want;
  };
  const std::vector<Case> kCases = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "host-1-launcher_TIME77", "host-1-launcher_TIME77"},
      {"wl-token-1", "host-1-launcher_TIME77", "wl-token-1"},
      {"", "host-1-launcher_TIME77", "host-1-launcher_TIME77"},
      {"bad token", std::nullopt, ""},
      {"bad\ttoken", "ok_TIME1", "ok_TIME1"},
      {std::string(1025, 'x'), std::nullopt, ""},
      {std::string(1024, 'x'), std::nullopt, std::string(1024, 'x')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token.value_or("(none)").substr(0, 16) + " / " +
                 c.startup_id.value_or("(none)"));
    test::ScopedEnv token("XDG_ACTIVATION_TOKEN", c.token);
    test::ScopedEnv startup("DESKTOP_STARTUP_ID", c.startup_id);
    EXPECT_EQ(launch_activation(), c.want);
  }
}

TEST(SocketInstance, ALaterClaimIsForwardedToTheFirstOne) {
  test::TempDir run;
  LinuxSingleInstanceOptions options{false, run.path().string(), std::string()};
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
  handlers.second_launch = [&](std::vector<std::string> args, std::string cwd,
                               std::string activation) {
    seen.push_back({std::move(args), std::move(cwd), std::move(activation)});
  };
  auto role = first.claim("org.loamstead.test", {"prog"}, "/", handlers);
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_EQ(*role, InstanceRole::kPrimary);
  EXPECT_EQ(first.channel(), "socket");

  auto later = std::async(std::launch::async, [&] {
    LinuxSingleInstanceOptions with_token = options;
    with_token.activation = "launcher-7_TIME99";
    LinuxSingleInstance second(with_token);
    return second.claim("org.loamstead.test", {"prog", "loamstead://nav/settings", "two words"},
                        "/work", {});
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (seen.empty() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].args,
            (std::vector<std::string>{"prog", "loamstead://nav/settings", "two words"}));
  EXPECT_EQ(seen[0].cwd, "/work");
  EXPECT_EQ(seen[0].activation, "launcher-7_TIME99") << "the launch's startup id comes along";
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
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return std::string("no connect");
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

  // An activation that is no token (a blank, a control character, too long, not a text) is
  // dropped; the launch itself still counts.
  const std::string sock = (run.path() / "org.loamstead.test.instance").string();
  for (const std::string& bad : std::vector<std::string>{
           R"("a b")", R"("x\n")", "\"" + std::string(1025, 'a') + "\"", "7", R"("")"}) {
    SCOPED_TRACE(bad.substr(0, 20));
    seen.clear();
    auto sent = std::async(std::launch::async, [&] {
      return send_message(sock, R"({"activation":)" + bad + R"(,"args":["prog"],"cwd":"/"})");
    });
    while (seen.empty() && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(sent.get(), "0");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].activation, "");
  }
}

// The exact message a later launch hands over, read by a stand-in for the running instance that
// holds the lock and listens on the socket: compact, members in byte order, texts escaped.
TEST(SocketInstance, TheHandedOverMessageIsPinned) {
  test::TempDir run;
  LinuxSingleInstanceOptions options{false, run.path().string(), std::string()};
  const std::string lock_path = (run.path() / "org.loamstead.test.lock").string();
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (run.path() / "org.loamstead.test.instance").string();
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listen_fd, 1), 0);

  auto later = std::async(std::launch::async, [&] {
    LinuxSingleInstanceOptions with_token = options;
    with_token.activation = "host-12-loamstead-1_TIME8100";
    LinuxSingleInstance second(with_token);
    return second.claim("org.loamstead.test",
                        {"prog", "loamstead://nav/a?b=\"c\"", "", "tab\there\\", "caf\xc3\xa9"},
                        "/w\n", {});
  });
  timeval patience{15, 0};
  ::setsockopt(listen_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  int fd = ::accept(listen_fd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string received;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  (void)!::write(fd, "0", 1);
  ::close(fd);
  auto role = later.get();
  ::close(listen_fd);
  ::close(lock_fd);
  EXPECT_EQ(received, R"({"activation":"host-12-loamstead-1_TIME8100",)"
                      R"("args":["prog","loamstead://nav/a?b=\"c\"","","tab\there\\","caf)"
                      "\xc3\xa9"
                      R"("],"cwd":"/w\n"})");
  ASSERT_TRUE(role) << role.error().message;
  EXPECT_EQ(*role, InstanceRole::kForwarded);
}

// A client of our own user that connects and sends nothing, or drips a byte at a time, is read on
// the instance's own thread and cut off at one overall deadline; meanwhile the main loop keeps
// serving its events and a real second launch is taken at once.
TEST(SocketInstance, SilentAndDrippingClientsStallNeitherTheLoopNorALaunch) {
  test::TempDir run;
  LinuxSingleInstanceOptions options{false, run.path().string(), std::string()};
  const std::filesystem::path sock = run.path() / "org.loamstead.test.instance";
  LinuxSingleInstance first(options);
  std::optional<Clock::time_point> delivered;
  std::vector<Launch> seen;
  SecondLaunchHandlers handlers;
  handlers.second_launch = [&](std::vector<std::string> args, std::string cwd,
                               std::string activation) {
    seen.push_back({std::move(args), std::move(cwd), std::move(activation)});
    delivered = Clock::now();
  };
  auto role = first.claim("org.loamstead.test", {"prog"}, "/", handlers);
  ASSERT_TRUE(role) << role.error().message;

  // Each bad client reports when the instance hung up on it (nullopt: it never did).
  constexpr int kSilent = 3;
  std::vector<std::future<std::optional<Clock::time_point>>> silent;
  for (int i = 0; i < kSilent; ++i) {
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    silent.push_back(std::async(std::launch::async, [fd]() -> std::optional<Clock::time_point> {
      char c = 0;
      ssize_t n = ::recv(fd, &c, 1, 0); // the refusal, or the end
      ::close(fd);
      if (n < 0) return std::nullopt;
      return Clock::now();
    }));
  }
  int drip_fd = connect_to(sock);
  ASSERT_GE(drip_fd, 0);
  std::atomic<int> dripped{0};
  auto drip = std::async(std::launch::async, [&, drip_fd]() -> std::optional<Clock::time_point> {
    const std::string text = R"({"args":["prog","loamstead://nav/drip"],"cwd":"/")";
    for (int i = 0; i < 100; ++i) { // ten seconds' worth, a byte every 100 ms
      if (::send(drip_fd, &text[static_cast<std::size_t>(i) % text.size()], 1, MSG_NOSIGNAL) != 1) {
        ::close(drip_fd);
        return Clock::now();
      }
      ++dripped;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(drip_fd);
    return std::nullopt;
  });

  // A timer of the main loop, served all along.
  std::vector<Clock::time_point> ticks;
  guint timer = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        static_cast<std::vector<Clock::time_point>*>(data)->push_back(Clock::now());
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  std::optional<std::future<Result<InstanceRole>>> later;
  const Clock::time_point began = Clock::now();
  auto bad_clients_done = [&] {
    bool done = drip.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    for (auto& f : silent)
      done = done && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return done;
  };
  while ((!delivered || !bad_clients_done()) && Clock::now() - began < std::chrono::seconds(20)) {
    if (!later && dripped >= 2) {
      later = std::async(std::launch::async, [&] {
        LinuxSingleInstance second(options);
        return second.claim("org.loamstead.test", {"prog", "loamstead://nav/settings"}, "/work",
                            {});
      });
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(timer);

  ASSERT_TRUE(later.has_value());
  auto forwarded = later->get();
  ASSERT_TRUE(forwarded) << forwarded.error().message;
  EXPECT_EQ(*forwarded, InstanceRole::kForwarded);
  ASSERT_EQ(seen.size(), 1u) << "only the real launch arrives";
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"prog", "loamstead://nav/settings"}));
  EXPECT_EQ(seen[0].cwd, "/work");

  std::optional<Clock::time_point> drip_cut = drip.get();
  ASSERT_TRUE(drip_cut.has_value()) << "a dripping client is cut off however steadily it sends";
  EXPECT_LT(dripped.load(), 60) << "cut off at one deadline, not one per read";
  ASSERT_TRUE(delivered.has_value());
  EXPECT_LT(*delivered, *drip_cut) << "the real launch did not wait for the dripping one";
  for (auto& f : silent) {
    std::optional<Clock::time_point> cut = f.get();
    EXPECT_TRUE(cut.has_value()) << "a silent client is hung up on";
  }

  // The main loop's timer kept its pace while the bad clients were connected.
  ASSERT_GE(ticks.size(), 2u);
  auto widest = Clock::duration::zero();
  Clock::time_point last = began;
  for (Clock::time_point t : ticks) {
    if (t > *drip_cut) break;
    widest = std::max(widest, t - last);
    last = t;
  }
  EXPECT_LT(widest, std::chrono::seconds(3))
      << "the main loop stalled for "
      << std::chrono::duration_cast<std::chrono::milliseconds>(widest).count() << " ms";
}

// A runtime folder that others can reach is refused by a first and a later launch alike, and
// nothing is made in it.
TEST(SocketInstance, AFolderOthersCanReachIsRefused) {
  for (mode_t mode : {0755, 0777, 01777, 0710}) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    SCOPED_TRACE(text);
    test::TempDir run;
    ASSERT_EQ(::chmod(run.path().c_str(), mode), 0);
    LinuxSingleInstance instance({false, run.path().string(), std::string()});
    auto role = instance.claim("org.loamstead.test", {"prog", "loamstead://auth-callback?code=c1"},
                               "/", {});
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().message, "single instance: the runtime folder " + run.path().string() +
                                        " is not private to this user (owner uid " +
                                        std::to_string(::geteuid()) + ", mode " + text +
                                        "; it must be ours with mode 0700)");
    EXPECT_TRUE(std::filesystem::is_empty(run.path()));
  }
}

// Another user as the running instance: in a shared folder, behind a socket file of theirs, or
// listening on a socket file of ours. The later launch sends it nothing and fails, naming why.
TEST(SocketInstance, ALaunchIsNeverHandedToAnotherUsersInstance) {
  test::ThrowAwayUser other;
  if (!other.ready()) GTEST_SKIP() << "another local user is needed: " << other.why_not();
  struct Case {
    std::string name;
    mode_t folder_mode;
    bool switch_first;
    bool their_socket_file;
    std::string want; // the error message, after the folder or socket path
  };
  const std::string uid = std::to_string(other.uid());
  const std::vector<Case> kCases = {
      {"shared_folder", 01777, true, false, " is not private to this user"},
      {"their_socket_file", 0700, false, true,
       " is not this user's socket (owner uid " + uid + ")"},
      {"their_listener", 0700, false, false, " runs as another user (uid " + uid + ")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir run;
    ASSERT_EQ(::chmod(run.path().c_str(), c.folder_mode), 0);
    test::ForeignPrimary fake(other, run.path().string(), "org.loamstead.test", c.switch_first);
    ASSERT_TRUE(fake.listening());
    const std::filesystem::path sock = run.path() / "org.loamstead.test.instance";
    if (c.their_socket_file) {
      ASSERT_EQ(::lchown(sock.c_str(), other.uid(), other.gid()), 0);
    }
    LinuxSingleInstance second({false, run.path().string(), std::string()});
    auto role = second.claim("org.loamstead.test",
                             {"prog", "loamstead://auth-callback?code=secret"}, "/", {});
    ASSERT_FALSE(role) << "handed over as if delivered";
    EXPECT_NE(role.error().message.find(c.want), std::string::npos) << role.error().message;
    std::optional<int> received = fake.received();
    ASSERT_TRUE(received.has_value());
    EXPECT_LE(*received, 0) << "the other user's instance was sent " << *received << " bytes";
  }
}

TEST(SocketInstance, AnInvalidIdentifierIsRefused) {
  test::TempDir run;
  LinuxSingleInstance instance({false, run.path().string(), std::string()});
  auto role = instance.claim("not/an id", {}, "/", {});
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message, "single instance: invalid application id not/an id");
}

} // namespace
} // namespace lm::platform
