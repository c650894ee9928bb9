// Events per second from a fake tool printing 100,000 short lines, through the runner (read,
// record, redaction, mapping, encoding as relay messages), against the same lines read by a bare
// pipe loop from the same tool. The ratio is the cost of the per-line work.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "lm-relay/job_runner.h"
#include "lm-relay/relay_message.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/process_launcher.h"

namespace {

constexpr int kLines = 100'000;

// The tool: `cat` of a prepared file of short lines in the shapes the tools print.
const lm::relay::AgentCommand& command() {
  static const lm::relay::AgentCommand cmd = [] {
    std::string dir =
        std::filesystem::temp_directory_path() / ("lm-runner-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string file = dir + "/lines.txt";
    std::ofstream out(file);
    for (int i = 0; i < kLines; ++i) {
      if (i % 2 == 0) {
        out << "Step " << i << ": updated src/module_" << i % 97 << ".rs\n";
      } else {
        out << R"({"type":"item.completed","item":{"type":"agent_message"},"delta":"chunk )" << i
            << "\"}\n";
      }
    }
    return lm::relay::AgentCommand{"/bin/cat", {file}, std::nullopt, lm::pty_core::AgentTool::kCodex};
  }();
  return cmd;
}

void BM_RunnerToRelayMessages(benchmark::State& state) {
  lm::platform::PosixProcessLauncher launcher;
  std::atomic<bool> cancel{false};
  std::size_t events = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    lm::relay::EmitFn emit = [&](lm::relay::AgentEvent e) {
      bytes += lm::relay::encode_agent_event("job-1", e).size();
      ++events;
    };
    auto outcome = lm::relay::run_agent_cli(launcher, command(), emit, cancel);
    if (!std::holds_alternative<lm::relay::JobCompleted>(outcome))
      state.SkipWithError("tool failed");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}

void BM_BarePipeLoop(benchmark::State& state) {
  lm::platform::PosixProcessLauncher launcher;
  std::size_t lines = 0;
  for (auto _ : state) {
    auto child = launcher.spawn({command().program, command().arg_list, std::nullopt});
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

BENCHMARK(BM_RunnerToRelayMessages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarePipeLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
