// The web content sandbox's trial run, started ahead and waited for later: what it decides for
// bubblewraps that work, refuse, say nothing, die or never end, held against the trial it
// replaced (GLib's g_spawn_sync of the same command, waited for at once), and what it leaves
// behind (no process, no descriptor of the program's).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/gtk/internal/shell_impl.h"
#include "tests/support/test_support.h"

namespace lm::platform::gtk::internal {
namespace {

namespace fs = std::filesystem;

class SandboxTrialTest : public testing::Test {
protected:
  void SetUp() override { proxy_ = script("proxy", "exit 0\n"); }

  // An executable shell script in the test's folder.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  SandboxTools tools(const std::string& bubblewrap) const { return {bubblewrap, proxy_}; }

  // The trial as it was: the same command run and waited for by GLib at once; whether the
  // sandbox would have been turned on.
  static bool old_trial_allows(const SandboxTools& t) {
    for (const std::string& tool : {t.bubblewrap, t.dbus_proxy}) {
      if (!g_file_test(tool.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return false;
    }
    std::vector<std::string> words = SandboxTrial::command(t);
    std::vector<gchar*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    gchar* err = nullptr;
    gint status = 0;
    const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                                      nullptr, nullptr, nullptr, &err, &status, nullptr);
    g_free(err);
    return ran && g_spawn_check_wait_status(status, nullptr);
  }

  test::TempDir temp_;
  const fs::path& dir_ = temp_.path();
  std::string proxy_;
};

struct Bubblewrap {
  const char* name;
  std::string body;
  std::optional<std::string> why; // none: the sandbox goes on
};

TEST_F(SandboxTrialTest, DecidesAsTheTrialItReplacedAndSaysWhy) {
  const std::string refusal = "bwrap: No permissions to creating new namespace, likely because "
                              "the kernel does not allow non-privileged user namespaces.";
  const Bubblewrap kCases[] = {
      {"works", "exit 0\n", std::nullopt},
      {"refuses", "echo '" + refusal + "' >&2\nexit 1\n",
       "bubblewrap cannot create its namespaces: " + refusal},
      {"says_nothing", "exit 3\n",
       "bubblewrap cannot create its namespaces: it ended with status 3"},
      {"dies", "kill -9 $$\n", "bubblewrap cannot create its namespaces: it was ended by signal 9"},
      // A trial that says a great deal is read to its end and its words kept to a bound.
      {"says_a_lot", "head -c 300000 /dev/zero | tr '\\0' x >&2\nexit 1\n",
       "bubblewrap cannot create its namespaces: " + std::string(4096, 'x')},
  };
  for (const Bubblewrap& c : kCases) {
    SCOPED_TRACE(c.name);
    const SandboxTools t = tools(script(c.name, c.body));
    SandboxTrial trial = SandboxTrial::start(t);
    EXPECT_GT(trial.pid(), 0) << "the trial runs while the caller goes on";
    const std::optional<std::string> why = trial.finish();
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(trial.finish(), why) << "asked again, the same answer";
    EXPECT_EQ(!why.has_value(), old_trial_allows(t)) << "the old trial decided the same";
  }
}

TEST_F(SandboxTrialTest, MissingToolsAreNamedAndNothingIsStarted) {
  const std::string bwrap = script("bwrap", "exit 0\n");
  const std::string missing = (dir_ / "absent").string();
  const std::string not_executable = (dir_ / "plain").string();
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  const SandboxTools kCases[] = {{missing, proxy_}, {bwrap, missing}, {not_executable, proxy_}};
  for (const SandboxTools& t : kCases) {
    SCOPED_TRACE(t.bubblewrap + " " + t.dbus_proxy);
    SandboxTrial trial = SandboxTrial::start(t);
    EXPECT_EQ(trial.pid(), -1);
    const std::string absent = t.bubblewrap == bwrap ? t.dbus_proxy : t.bubblewrap;
    EXPECT_EQ(trial.finish(), absent + " is not installed");
    EXPECT_FALSE(old_trial_allows(t));
  }
}

// The trial gets the namespaces the web process's sandbox needs, and sees nothing of the
// program's but its standard streams (a descriptor left open without close-on-exec included).
TEST_F(SandboxTrialTest, RunsTheNamespacesTrialWithNothingOfTheProgramsOpen) {
  const fs::path seen = dir_ / "seen";
  const std::string bwrap =
      script("bwrap", "echo \"$@\" > '" + seen.string() + "'\nls /proc/$$/fd >> '" + seen.string() +
                          "'\nexit 0\n");
  const int leaked = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  SandboxTrial trial = SandboxTrial::start(tools(bwrap));
  EXPECT_EQ(trial.finish(), std::nullopt);
  ::close(leaked);
  std::ifstream in(seen);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "--ro-bind / / --unshare-user-try --unshare-pid --unshare-ipc --unshare-uts "
                  "--unshare-net --die-with-parent -- /bin/true");
  std::vector<std::string> fds;
  for (std::string fd; std::getline(in, fd);) fds.push_back(fd);
  // The shell's own descriptor for reading its script may be there too; the program's is not.
  for (const std::string& fd : fds) {
    EXPECT_NE(fd, std::to_string(leaked)) << "the program's descriptor reached the trial";
  }
  EXPECT_GE(fds.size(), 3u);
}

// A trial never waited for (the shell failed to start, or the launch handed its links over) is
// ended and reaped when it goes: no process stays behind.
TEST_F(SandboxTrialTest, ATrialNeverWaitedForIsEndedWhenItGoes) {
  const std::string bwrap = script("bwrap", "exec sleep 600\n");
  pid_t pid = -1;
  {
    SandboxTrial trial = SandboxTrial::start(tools(bwrap));
    pid = trial.pid();
    ASSERT_GT(pid, 0);
    SandboxTrial moved(std::move(trial));
    EXPECT_EQ(trial.pid(), -1) << "the moved-from trial owns nothing";
    EXPECT_EQ(moved.pid(), pid);
  }
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::kill(pid, 0), 0) << "no such process any more";
}

// The installed bubblewrap, where there is one: the trial decides as the old one does.
TEST_F(SandboxTrialTest, TheInstalledBubblewrapDecidesAsBefore) {
  const SandboxTools installed = SandboxTools::installed();
  if (!g_file_test(installed.bubblewrap.c_str(), G_FILE_TEST_IS_EXECUTABLE))
    GTEST_SKIP() << "no bubblewrap on this machine";
  // Without a display the trial is bubblewrap's alone.
  const char* display = g_getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  g_unsetenv("DISPLAY");
  SandboxTrial trial = SandboxTrial::start(installed);
  const std::optional<std::string> why = trial.finish();
  const bool before = old_trial_allows(installed);
  if (!saved.empty()) g_setenv("DISPLAY", saved.c_str(), TRUE);
  EXPECT_EQ(!why.has_value(), before) << why.value_or("");
}

} // namespace
} // namespace lm::platform::gtk::internal
