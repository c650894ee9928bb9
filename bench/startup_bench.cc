// Start-up: wall time from process start until the page of window "main" is ready and its
// snapshot is saved, for the program (LOAMSTEAD_SCREENSHOT mode) and for the minimal WebKitGTK
// window that loads the same page from the same scheme. Needs a display (run it under
// scripts/with-test-services.sh).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

double run_once(std::vector<std::string> argv, std::vector<std::string> extra_env, bool& ok) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  for (auto& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env, args;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ok = rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_bench(benchmark::State& state, std::vector<std::string> argv,
               std::vector<std::string> env) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs a display (run under scripts/with-test-services.sh)");
    return;
  }
  for (auto _ : state) {
    bool ok = false;
    double seconds = run_once(argv, env, ok);
    if (!ok) {
      state.SkipWithError("the program did not finish cleanly");
      return;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_ProgramStartup(benchmark::State& state) {
  run_bench(state, {LM_LOAMSTEAD_EXE},
            {"LOAMSTEAD_SCREENSHOT=" LM_BENCH_OUT "/startup-program.png"});
}

void BM_MinimalWebViewStartup(benchmark::State& state) {
  run_bench(state, {LM_MINIMAL_WEBVIEW_EXE, LM_BENCH_OUT "/startup-minimal.png"}, {});
}

BENCHMARK(BM_MinimalWebViewStartup)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramStartup)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
