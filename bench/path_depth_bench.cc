// Path resolution against the depth of the path: confine_path and fs_stat of a folder 16 to 511
// levels deep (511 single-letter levels are the longest path the rules allow). Counts the system
// calls of confine_path per level and measures the time per level; the goal is a linear cost:
// calls per level the same at every depth, and the time per level at 511 levels within 2x of
// the time per level at 64. Prints both.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_report.h"
#include "lm-path/confine.h"
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"

namespace {

namespace stdfs = std::filesystem;
using namespace lm;

constexpr int kDeepest = 511;
// The depths every benchmark runs at and the report reads.
constexpr int kDepths[] = {16, 32, 64, 128, 256, kDeepest};

class CountingCalls final : public path::FsCalls {
public:
  mutable long calls = 0;
  int fstatat(int dir_fd, const char* p, struct stat* st, int flags) const override {
    ++calls;
    return FsCalls::fstatat(dir_fd, p, st, flags);
  }
  int openat(int dir_fd, const char* p, int flags) const override {
    ++calls;
    return FsCalls::openat(dir_fd, p, flags);
  }
  ssize_t readlinkat(int dir_fd, const char* p, char* buf, std::size_t size) const override {
    ++calls;
    return FsCalls::readlinkat(dir_fd, p, buf, size);
  }
  int close(int fd) const override {
    ++calls;
    return FsCalls::close(fd);
  }
};

struct Tree {
  std::string root;
  fs::PairedRootState state;

  Tree() {
    std::string templ = (stdfs::temp_directory_path() / "lm-path-bench-XXXXXX").string();
    root = stdfs::canonical(::mkdtemp(templ.data())).string();
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kDeepest; ++i) {
      if (fd < 0 || ::mkdirat(fd, "a", 0755) != 0) std::abort();
      int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    ::close(fd);
    fs::store_paired_root(
        state,
        *fs::hold_paired_root(root, fs::sha256_hex(path::normalized_root_text(root)), "bench"));
  }
  ~Tree() { stdfs::remove_all(root); }
};

Tree* g_tree = nullptr;

std::string levels(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out.append(i == 0 ? "a" : "/a");
  return out;
}

void BM_ConfinePath(benchmark::State& st) {
  const int depth = static_cast<int>(st.range(0));
  const std::string rel = levels(depth);
  const path::RealFsProbe probe;
  for (auto _ : st) {
    auto r = path::confine_path(probe, g_tree->root, rel);
    if (!r) st.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  CountingCalls counted;
  auto once = path::confine_path(path::RealFsProbe(counted), g_tree->root, rel);
  benchmark::DoNotOptimize(once);
  st.counters["calls"] = static_cast<double>(counted.calls);
  st.counters["calls_per_level"] = static_cast<double>(counted.calls) / depth;
}

void BM_FsStatDeepFolder(benchmark::State& st) {
  const int depth = static_cast<int>(st.range(0));
  const std::string rel = levels(depth);
  for (auto _ : st) {
    auto r = fs::fs_stat(g_tree->state, rel);
    if (!r || !r->exists) st.SkipWithError("fs_stat failed");
    benchmark::DoNotOptimize(r);
  }
}

// Registers a benchmark at each of kDepths.
void at_every_depth(benchmark::internal::Benchmark* b) {
  for (int depth : kDepths) b->Arg(depth);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_ConfinePath)->Apply(at_every_depth);
BENCHMARK(BM_FsStatDeepFolder)->Apply(at_every_depth);

// The time per level at `deep` over the time per level at `shallow`.
void print_per_level(const bench::RecordingReporter& rep, const std::string& name, int shallow,
                     int deep, double goal) {
  double a = 0, b = 0;
  if (!rep.figure(name + "/" + std::to_string(deep), a) ||
      !rep.figure(name + "/" + std::to_string(shallow), b) || b <= 0) {
    std::printf("%s per level: not measured\n", name.c_str());
    return;
  }
  const double ratio = (a / deep) / (b / shallow);
  std::printf("%s: time per level at %d / at %d = %.2fx (goal <= %.2fx: %s); %.2f us per level "
              "at %d\n",
              name.c_str(), deep, shallow, ratio, goal, ratio <= goal ? "met" : "missed", a / deep,
              deep);
}

} // namespace

int main(int argc, char** argv) {
  Tree tree;
  g_tree = &tree;
  return lm::bench::run_benchmarks(argc, argv, [](const lm::bench::RecordingReporter& r) {
    double first = 0;
    bool constant = true;
    for (int depth : kDepths) {
      double calls = 0;
      if (!r.figure("BM_ConfinePath/" + std::to_string(depth) + ":calls", calls)) continue;
      // The root and the last level cost a fixed few calls; the rest is the same per level.
      double c16 = 0;
      r.figure("BM_ConfinePath/16:calls", c16);
      if (depth == 16) continue;
      const double per_level = (calls - c16) / (depth - 16);
      std::printf("confine_path, depth %d: %.0f calls, %.2f per level beyond 16\n", depth, calls,
                  per_level);
      if (first == 0) first = per_level;
      if (per_level != first) constant = false;
    }
    std::printf("confine_path calls per level constant across depths: %s\n",
                constant && first > 0 ? "met" : "missed");
    print_per_level(r, "BM_ConfinePath", 64, kDeepest, 2.0);
    print_per_level(r, "BM_FsStatDeepFolder", 64, kDeepest, 2.0);
  });
}
