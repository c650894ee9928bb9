// How a running tool ends when its job is cancelled or the program ends: its whole group, what
// it started outside the group (a background shell in a session of its own, orphaned or not),
// and no tool starting once the program is ending.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lm-relay/job_runner.h"
#include "lm-relay/running_tools.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_services.h"
#include "tests/lm-relay/runner_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace lm::relay {
namespace {

using namespace std::chrono_literals;
using testing::dump;
using testing::write_script;

bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!testing::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ToolEndTest : public ::testing::Test {
protected:
  // A tool that ignores SIGTERM and leaves behind: a child in its group, a shell in a session of
  // its own, and another one whose parent has ended before the job is stopped (orphaned). Each
  // writes its pid into a file of `dir_`. It prints "up" once all of them run.
  std::filesystem::path tree_tool() {
    auto d = dir_.path().string();
    return write_script(dir_.path() / "claude-tree",
                        "trap '' TERM\n"
                        "sleep 60 & echo $! > " +
                            d +
                            "/child.pid\n"
                            "setsid sh -c 'trap \"\" TERM; sleep 60; :' & echo $! > " +
                            d +
                            "/session.pid\n"
                            "( setsid sh -c 'sleep 60; :' & echo $! > " +
                            d +
                            "/orphan.pid; sleep 2.5 ) &\n"
                            "sleep 3\n"
                            "echo up\n"
                            "sleep 60\n");
  }

  std::vector<pid_t> tree_pids() {
    std::vector<pid_t> pids;
    for (const char* name : {"child.pid", "session.pid", "orphan.pid"})
      pids.push_back(testing::read_pid(dir_.path() / name));
    return pids;
  }

  std::string run(const std::function<void()>& on_up) {
    test::ScopedEnv env("LOAMSTEAD_AGENT_CLAUDE_BIN", tree_tool().string());
    AgentJob job;
    job.job_id = "j1";
    job.tool = "claude";
    job.prompt = "go";
    RunnerLimits limits;
    limits.kill_grace = 300ms;
    limits.stream_linger = 300ms;
    limits.tools = &tools_;
    EmitFn emit = [&](const AgentEvent&) { on_up(); };
    return dump(execute_agent_job(launcher_, clock_, job, emit, cancel_, limits));
  }

  test::TempDir dir_;
  platform::PosixProcessLauncher launcher_;
  platform::SystemClock clock_;
  std::atomic<bool> cancel_{false};
  RunningTools tools_;
};

TEST_F(ToolEndTest, ACancelEndsEverythingTheToolStarted) {
  std::string outcome = run([&] { cancel_ = true; });
  EXPECT_EQ(outcome, "failed CANCELLED: the job was cancelled");
  for (pid_t pid : tree_pids()) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_within(pid, 2s)) << pid;
  }
  EXPECT_EQ(tools_.count(), 0U);
}

TEST_F(ToolEndTest, TheProgramsEndEndsTheToolAndNoneStartsAfterIt) {
  std::future<bool> ended;
  std::chrono::steady_clock::time_point asked;
  std::string outcome = run([&] {
    asked = std::chrono::steady_clock::now();
    ended = std::async(std::launch::async,
                       [&] { return tools_.end_all(std::chrono::steady_clock::now() + 5s); });
  });
  EXPECT_EQ(outcome, "failed CANCELLED: the job was cancelled");
  ASSERT_TRUE(ended.valid());
  EXPECT_TRUE(ended.get()) << "every tool ended within the bound";
  // By the time end_all returns (the program may exit right then) nothing of the tree is left
  // but what the kernel is still taking down.
  for (pid_t pid : tree_pids()) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_within(pid, 200ms)) << pid;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  // A job that comes after is not started at all.
  auto marker = dir_.path() / "started";
  test::ScopedEnv env(
      "LOAMSTEAD_AGENT_CLAUDE_BIN",
      write_script(dir_.path() / "claude-late", "touch " + marker.string()).string());
  AgentJob job;
  job.job_id = "j2";
  job.tool = "claude";
  job.prompt = "late";
  RunnerLimits limits;
  limits.tools = &tools_;
  EXPECT_EQ(dump(execute_agent_job(
                launcher_, clock_, job, [](const AgentEvent&) {}, cancel_, limits)),
            "failed CANCELLED: the job was cancelled");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunningTools, TheEndWaitsForTheSlotsAndGivesUpAtItsBound) {
  RunningTools tools;
  auto slot = tools.reserve();
  ASSERT_TRUE(slot);
  EXPECT_EQ(tools.count(), 1U);
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(tools.end_all(began + 200ms)) << "a slot kept past the bound";
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  EXPECT_TRUE(tools.ending());
  EXPECT_FALSE(tools.reserve());
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    slot.reset();
  });
  EXPECT_TRUE(tools.end_all(std::chrono::steady_clock::now() + 5s));
  release.join();
  EXPECT_EQ(tools.count(), 0U);
}

} // namespace
} // namespace lm::relay
