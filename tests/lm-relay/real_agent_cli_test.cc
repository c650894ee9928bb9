// Runs the real AI command-line tools from the folder named in LM_REAL_AGENT_CLI_DIR (CTest sets
// it to the tools that scripts/install-agent-clis.sh installs at their pinned versions), with a
// prompt of "--version": the tool must take it as a prompt. Each tool runs without network and
// with a throw-away HOME. Skipped when the variable is unset (the test run outside CTest).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "lm-relay/job_runner.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_services.h"
#include "tests/lm-relay/runner_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace lm::relay {
namespace {

using namespace std::chrono_literals;

struct Tool {
  std::string name; // the job's tool and the program's name
  std::string env;  // LOAMSTEAD_AGENT_*_BIN
  std::vector<std::string>
      unsafe_args; // the prompt in option position, as a naive command line would have it
};

// Everything a run produced, events and outcome, as one text.
std::string transcript(platform::ProcessLauncher& launcher, const AgentCommand* command,
                       const AgentJob* job) {
  std::string out;
  EmitFn emit = [&](AgentEvent e) { out += testing::dump(e) + "\n"; };
  std::atomic<bool> cancel{false};
  std::thread guard([&] {
    for (int i = 0; i < 1200 && !cancel; ++i) std::this_thread::sleep_for(50ms);
    cancel = true;
  });
  RunnerLimits limits;
  limits.kill_grace = 1s;
  platform::SystemClock clock;
  JobOutcome outcome = command ? run_agent_cli(launcher, clock, *command, emit, cancel, limits)
                               : execute_agent_job(launcher, clock, *job, emit, cancel, limits);
  cancel = true;
  guard.join();
  return out + testing::dump(outcome);
}

bool sandbox_works() {
  return std::system("unshare -rn true >/dev/null 2>&1") == 0;
}

TEST(RealAgentCli, PromptIsNeverReadAsAnOption) {
  const char* dir = std::getenv("LM_REAL_AGENT_CLI_DIR");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "LM_REAL_AGENT_CLI_DIR is not set";
  test::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "home");
  std::string sandbox = sandbox_works() ? "unshare -rn " : "";
  std::string no_proxy_net = "HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 ";
  platform::PosixProcessLauncher launcher;
  const Tool kTools[] = {
      {"claude",
       "LOAMSTEAD_AGENT_CLAUDE_BIN",
       {"-p", "--version", "--output-format", "stream-json", "--verbose"}},
      {"codex", "LOAMSTEAD_AGENT_CODEX_BIN", {"exec", "--json", "--version"}},
      {"gemini", "LOAMSTEAD_AGENT_GEMINI_BIN", {"-p", "--version"}},
  };
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    auto program = std::filesystem::path(dir) / tool.name;
    if (!std::filesystem::exists(program)) {
      ADD_FAILURE() << program << " is missing";
      continue;
    }
    auto wrapper =
        testing::write_script(tmp.path() / ("run-" + tool.name),
                              "HOME=" + (tmp.path() / "home").string() + " " + no_proxy_net +
                                  "exec " + sandbox + program.string() + " \"$@\"");
    AgentCommand version_command{
        wrapper.string(), {"--version"}, std::nullopt, AgentTool::kClaude, {}, std::nullopt};
    std::smatch m;
    std::string printed = transcript(launcher, &version_command, nullptr);
    std::regex number(R"(\d+\.\d+\.\d+)");
    ASSERT_TRUE(std::regex_search(printed, m, number)) << printed;
    std::string version = m.str();

    // The control: the prompt in option position makes the tool print its version.
    AgentCommand unsafe{wrapper.string(), tool.unsafe_args, std::nullopt, AgentTool::kClaude, {},
                        std::nullopt};
    EXPECT_NE(transcript(launcher, &unsafe, nullptr).find(version), std::string::npos);

    test::ScopedEnv env(tool.env, wrapper.string());
    AgentJob job;
    job.job_id = "j";
    job.tool = tool.name;
    job.prompt = "--version";
    job.system = "--version";
    std::string answer = transcript(launcher, nullptr, &job);
    EXPECT_EQ(answer.find(version), std::string::npos) << answer;
  }
}

} // namespace
} // namespace lm::relay
