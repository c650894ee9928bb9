// Ratios between benchmarks of one program, printed after the run with the goal each is held to.
// A benchmark's figure is its real time per iteration, or one of its counters when named; over
// repetitions, the lowest (the run least disturbed by the rest of the machine).
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace lm::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      keep_lowest(seconds, r.benchmark_name(), r.GetAdjustedRealTime());
      for (const auto& [name, counter] : r.counters)
        keep_lowest(counters, r.benchmark_name() + ":" + name, counter.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "name" for the time per iteration, "name:counter" for a counter.
  bool figure(const std::string& key, double& out) const {
    if (auto it = seconds.find(key); it != seconds.end()) {
      out = it->second;
      return true;
    }
    if (auto it = counters.find(key); it != counters.end()) {
      out = it->second;
      return true;
    }
    return false;
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> counters;

private:
  static void keep_lowest(std::map<std::string, double>& into, const std::string& key,
                          double value) {
    auto [it, fresh] = into.emplace(key, value);
    if (!fresh && value < it->second) it->second = value;
  }
};

// Prints a / b with its goal (a / b at most `goal`); says so when either figure is missing.
inline void print_ratio(const RecordingReporter& rep, const std::string& a, const std::string& b,
                        double goal) {
  double fa = 0, fb = 0;
  if (!rep.figure(a, fa) || !rep.figure(b, fb) || fb <= 0) {
    std::printf("%s / %s: not measured (goal %.2fx)\n", a.c_str(), b.c_str(), goal);
    return;
  }
  const double ratio = fa / fb;
  std::printf("%s / %s = %.2fx (goal <= %.2fx: %s)\n", a.c_str(), b.c_str(), ratio, goal,
              ratio <= goal ? "met" : "missed");
}

// The main() of a benchmark program: runs the benchmarks the command line selects through a
// RecordingReporter, then `report` prints the program's ratios from it. `defaults` are flags
// taken before the command line's own, which override them.
inline int run_benchmarks(int argc, char** argv,
                          const std::function<void(const RecordingReporter&)>& report,
                          std::vector<std::string> defaults = {}) {
  std::vector<char*> args{argv[0]};
  for (std::string& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  report(reporter);
  benchmark::Shutdown();
  return 0;
}

} // namespace lm::bench
