#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/posix_process_launcher.h"
#include "platform/process_launcher.h"
#include "tests/lm-relay/runner_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace lm::platform {
namespace {

using namespace std::chrono_literals;
using relay::testing::write_script;

std::string read_all(PipeReader& pipe) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = pipe.read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Switches the working directory for the scope.
class ScopedCwd {
public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

private:
  std::filesystem::path old_;
};

class LauncherTest : public ::testing::Test {
protected:
  tl::expected<std::unique_ptr<ChildProcess>, SpawnError>
  spawn(std::string program, std::vector<std::string> args = {},
        std::optional<std::string> cwd = std::nullopt) {
    return launcher_.spawn(SpawnRequest{std::move(program), std::move(args), std::move(cwd)});
  }
  std::optional<int> wait(ChildProcess& child) { return *child.wait_for(5s); }

  test::TempDir dir_;
  PosixProcessLauncher launcher_;
};

TEST_F(LauncherTest, ArgumentsReachTheProgramVerbatim) {
  auto echo = write_script(dir_.path() / "echo-args", "printf '[%s]\\n' \"$@\"");
  auto child = spawn(echo.string(), {"a b", "", "$HOME", "x;rm -rf /", "--version", "'q'"});
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(*(*child)->stdout_reader()),
            "[a b]\n[]\n[$HOME]\n[x;rm -rf /]\n[--version]\n['q']\n");
  EXPECT_EQ(wait(**child), 0);
}

// The input writer: all of a text larger than a pipe holds reaches the child; a child that
// closes its input early, or ends without reading, only ends the write (no SIGPIPE kills us); a
// child that neither reads nor ends does not keep the ChildProcess from going away.
TEST_F(LauncherTest, StandardInputIsWrittenInTheBackground) {
  const std::string big(1 << 20, 'x');
  auto count = spawn("/bin/sh", {"-c", "wc -c"});
  ASSERT_TRUE(count);
  ASSERT_TRUE((*count)->send_stdin(big));
  EXPECT_EQ(read_all(*(*count)->stdout_reader()), "1048576\n");
  EXPECT_FALSE((*count)->send_stdin("again")) << "input is sent once";

  auto early = spawn("/bin/sh", {"-c", "head -c 3; exec 0<&-; echo; echo closed"});
  ASSERT_TRUE(early);
  ASSERT_TRUE((*early)->send_stdin(big));
  EXPECT_EQ(read_all(*(*early)->stdout_reader()), "xxx\nclosed\n");
  EXPECT_EQ(wait(**early), 0);

  auto stuck = spawn("/bin/sh", {"-c", "echo started; sleep 30"});
  ASSERT_TRUE(stuck);
  ASSERT_TRUE((*stuck)->send_stdin(big));
  auto started = std::chrono::steady_clock::now();
  stuck->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(LauncherTest, PrivateFilesAreTheUsersAloneAndGoWithTheObject) {
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().string());
  std::string path;
  {
    auto file = launcher_.make_private_file("system-prompt.txt", "the system text");
    ASSERT_TRUE(file);
    path = (*file)->path();
    EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path(), dir_.path());
    EXPECT_EQ(std::filesystem::path(path).filename(), "system-prompt.txt");
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all,
              perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(std::filesystem::path(path).parent_path()).permissions() &
                  perms::all,
              perms::owner_all);
    auto cat = spawn("/bin/cat", {path});
    ASSERT_TRUE(cat);
    EXPECT_EQ(read_all(*(*cat)->stdout_reader()), "the system text");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
  for (std::string bad : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(launcher_.make_private_file(bad, "t"));
  }
}

TEST_F(LauncherTest, PathSearchSkipsRelativeEntries) {
  std::filesystem::create_directory(dir_.path() / "bin");
  write_script(dir_.path() / "bin" / "lm-planted-tool", "echo planted");
  write_script(dir_.path() / "lm-planted-tool", "echo planted");
  ScopedCwd cwd(dir_.path());
  for (std::string path : {"bin:/usr/bin:/bin", "::/usr/bin", ".:/usr/bin"}) {
    SCOPED_TRACE(path);
    test::ScopedEnv env("PATH", path);
    auto child = spawn("lm-planted-tool");
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, SpawnFailure::kNotFound);
  }
  test::ScopedEnv env("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
  auto child = spawn("lm-planted-tool");
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(*(*child)->stdout_reader()), "planted\n");
}

TEST_F(LauncherTest, RelativeProgramIsResolvedBeforeTheWorkingDirectoryChanges) {
  std::filesystem::create_directory(dir_.path() / "bin");
  std::filesystem::create_directory(dir_.path() / "work");
  write_script(dir_.path() / "bin" / "tool", "pwd");
  ScopedCwd cwd(dir_.path());
  auto child = spawn("./bin/tool", {}, (dir_.path() / "work").string());
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(read_all(*(*child)->stdout_reader()), (dir_.path() / "work").string() + "\n");
}

TEST_F(LauncherTest, WorkingDirectoryMustBeAnExistingAbsoluteDirectory) {
  auto file = write_script(dir_.path() / "file", "true");
  for (std::string cwd :
       {std::string("work"), std::string(""), (dir_.path() / "none").string(), file.string()}) {
    SCOPED_TRACE(cwd);
    auto child = spawn("/bin/true", {}, cwd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, SpawnFailure::kOther);
  }
}

TEST_F(LauncherTest, ExitValuesAndBoundedWaits) {
  auto term = spawn("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(term);
  EXPECT_EQ(wait(**term), 128 + 15);

  auto sleeper = spawn("/bin/sh", {"-c", "sleep 30"});
  ASSERT_TRUE(sleeper);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(*(*sleeper)->wait_for(50ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE((*sleeper)->signal_group(StopSignal::kKill));
  EXPECT_EQ(wait(**sleeper), 128 + 9);
  // The group is gone once its leader is dead and reaped by no one yet: still no error.
  EXPECT_TRUE((*sleeper)->signal_group(StopSignal::kTerminate));
}

TEST_F(LauncherTest, InterruptEndsAReadThatAGrandchildHoldsOpen) {
  auto pidfile = dir_.path() / "pid";
  auto child = spawn("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidfile.string() + "; echo out"});
  ASSERT_TRUE(child);
  auto out = (*child)->stdout_reader();
  EXPECT_EQ(wait(**child), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    out->interrupt();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(*out), "out\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  stopper.join();
  (void)(*child)->signal_group(StopSignal::kKill);
  pid_t holder = relay::testing::read_pid(pidfile);
  for (int i = 0; i < 100 && !relay::testing::process_gone(holder); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(relay::testing::process_gone(holder));
}

} // namespace
} // namespace lm::platform
