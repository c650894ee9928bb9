// Time to carry a fake tool's 100,000 short lines through the runner (read, record, redaction,
// mapping, encoding as relay messages), against the same lines read by a bare pipe loop from the
// same tool. The ratio is the cost of the per-line work. Three line mixes: plain text only, JSON
// records only, and half of each (the tools print both).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/ratio_report.h"
#include "lm-relay/job_runner.h"
#include "lm-relay/relay_message.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/process_launcher.h"

namespace {

constexpr int kLines = 100'000;

enum Mix : int { kPlain = 0, kJson = 1, kHalf = 2 };

// Short lines in the shapes the tools print: progress text, and the JSON records of a streaming
// answer (deltas, assistant text and tool calls, tool results, bookkeeping events).
void write_line(std::ofstream& out, int i, bool json) {
  if (!json) {
    out << "Step " << i << ": updated src/module_" << i % 97 << ".rs\n";
    return;
  }
  switch (i % 4) {
  case 0:
  case 1:
    out << R"({"type":"item.completed","item":{"type":"agent_message"},"delta":"chunk )" << i
        << "\"}\n";
    break;
  case 2:
    out << R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"line )"
        << i << R"("}]},"session_id":"s1"})"
        << "\n";
    break;
  default:
    out << R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)"
        << i << R"(","content":"ok"}]}})"
        << "\n";
    break;
  }
}

// The tool: `cat` of a prepared file of short lines of one mix.
const lm::relay::AgentCommand& command(int mix) {
  static std::map<int, lm::relay::AgentCommand> commands;
  auto it = commands.find(mix);
  if (it != commands.end()) return it->second;
  std::string dir =
      std::filesystem::temp_directory_path() / ("lm-runner-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = dir + "/lines-" + std::to_string(mix) + ".txt";
  std::ofstream out(file);
  for (int i = 0; i < kLines; ++i) {
    bool json = mix == kJson || (mix == kHalf && i % 2 == 1);
    write_line(out, i, json);
  }
  return commands
      .emplace(
          mix,
          lm::relay::AgentCommand{
              "/bin/cat", {file}, std::nullopt, lm::pty_core::AgentTool::kCodex, {}, std::nullopt})
      .first->second;
}

void BM_RunnerToRelayMessages(benchmark::State& state, int mix) {
  const auto& cmd = command(mix);
  lm::platform::PosixProcessLauncher launcher;
  std::atomic<bool> cancel{false};
  std::size_t events = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    lm::relay::EmitFn emit = [&](lm::relay::AgentEvent e) {
      bytes += lm::relay::encode_agent_event("job-1", e).size();
      ++events;
    };
    auto outcome = lm::relay::run_agent_cli(launcher, cmd, emit, cancel);
    if (!std::holds_alternative<lm::relay::JobCompleted>(outcome))
      state.SkipWithError("tool failed");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}

void BM_BarePipeLoop(benchmark::State& state, int mix) {
  const auto& cmd = command(mix);
  lm::platform::PosixProcessLauncher launcher;
  std::size_t lines = 0;
  for (auto _ : state) {
    auto child = launcher.spawn({cmd.program, cmd.arg_list, std::nullopt});
    if (!child) {
      state.SkipWithError("spawn failed");
      return;
    }
    (*child)->close_stdin();
    auto out = (*child)->stdout_reader();
    char buf[8192];
    for (;;) {
      auto n = out->read(buf);
      if (!n || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) lines += buf[i] == '\n';
    }
    (void)(*child)->wait_for(std::chrono::seconds(5));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}

constexpr std::pair<int, const char*> kMixes[] = {
    {kPlain, "plain"}, {kJson, "json"}, {kHalf, "half"}};

} // namespace

int main(int argc, char** argv) {
  // Each mix's two loops run one after the other, so the ratio compares neighbouring minutes of
  // a shared machine.
  for (auto [mix, name] : kMixes) {
    benchmark::RegisterBenchmark((std::string("BM_RunnerToRelayMessages/") + name).c_str(),
                                 BM_RunnerToRelayMessages, mix)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("BM_BarePipeLoop/") + name).c_str(), BM_BarePipeLoop,
                                 mix)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lm::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (auto [mix, name] : kMixes) {
    (void)mix;
    lm::bench::print_ratio(reporter, std::string("BM_RunnerToRelayMessages/") + name + "/real_time",
                           std::string("BM_BarePipeLoop/") + name + "/real_time", 5.0);
  }
  benchmark::Shutdown();
  return 0;
}
