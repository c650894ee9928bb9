// Time to carry a fake tool's 100,000 short lines through the runner (read, record, redaction,
// mapping, encoding as relay messages), against the same lines read by a bare pipe loop from the
// same tool (64 KiB reads and a vectorised newline count). The ratio is the cost of the per-line
// work. Three line mixes: plain text only, JSON records only, and half of each (the tools print
// both). The prepared files are removed at the end.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <benchmark/benchmark.h>

#include "bench/ratio_report.h"
#include "lm-relay/job_runner.h"
#include "lm-relay/relay_message.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_services.h"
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

// The folder of the prepared files, removed when the program ends.
const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lm-runner-bench-" + std::to_string(::getpid()));
  return dir;
}

// The tool: `cat` of a prepared file of short lines of one mix.
const lm::relay::AgentCommand& command(int mix) {
  static std::map<int, lm::relay::AgentCommand> commands;
  auto it = commands.find(mix);
  if (it != commands.end()) return it->second;
  std::filesystem::create_directories(bench_dir());
  std::string file = (bench_dir() / ("lines-" + std::to_string(mix) + ".txt")).string();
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
  lm::platform::SystemClock clock;
  std::atomic<bool> cancel{false};
  std::size_t events = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    lm::relay::EmitFn emit = [&](lm::relay::AgentEvent e) {
      bytes += lm::relay::encode_agent_event("job-1", e).size();
      ++events;
    };
    auto outcome = lm::relay::run_agent_cli(launcher, clock, cmd, emit, cancel);
    if (!std::holds_alternative<lm::relay::JobCompleted>(outcome))
      state.SkipWithError("tool failed");
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}

// The newlines of a block, sixteen bytes at a time: the loop a careful reader of a pipe writes.
std::size_t count_newlines(const char* p, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    count += static_cast<std::size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, newline)))));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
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
    static char buf[64 * 1024];
    for (;;) {
      auto n = out->read(buf);
      if (!n || *n == 0) break;
      lines += count_newlines(buf, *n);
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
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return 0;
}
