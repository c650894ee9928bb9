// Glob matching of the capability's patterns against long texts: the opener's URL patterns and
// the file-system scope's path patterns. Besides time, each run reports the most memory the
// matcher held at once beyond the text itself (counter "peak_bytes"), which must grow with the
// pattern only, never with pattern times text.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "src/capability/glob.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

} // namespace

// Counts every allocation of this program (its size is kept in front of the block).
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  note_alloc(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
// The block came from malloc above, so free is its match (GCC sees only the operator's name).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  g_live.fetch_sub(*base);
  std::free(base);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

void run(benchmark::State& state, std::string_view pattern, const std::string& text,
         bool literal_separator) {
  std::size_t peak = 0;
  for (auto _ : state) {
    g_peak = g_live.load();
    std::size_t before = g_live.load();
    bool matched = lm::app::glob_match(pattern, text, {literal_separator});
    benchmark::DoNotOptimize(matched);
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_OpenerPatternLongUrl(benchmark::State& state) {
  const std::string url =
      "https://app.loamstead.app/" + std::string(static_cast<std::size_t>(state.range(0)), 'a');
  run(state, "https://app.loamstead.app/*", url, false);
}
BENCHMARK(BM_OpenerPatternLongUrl)
    ->Arg(1 << 16)
    ->Arg(8 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_MailtoPatternLongUrl(benchmark::State& state) {
  const std::string url = "https://" + std::string(static_cast<std::size_t>(state.range(0)), 'a');
  run(state, "mailto:*", url, false);
}
BENCHMARK(BM_MailtoPatternLongUrl)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_ScopePatternDeepPath(benchmark::State& state) {
  std::string path = "/home/user/.local/share/org.loamstead.app";
  while (path.size() < static_cast<std::size_t>(state.range(0))) path += "/folder";
  run(state, "/home/user/.local/share/org.loamstead.app/**", path, true);
}
BENCHMARK(BM_ScopePatternDeepPath)->Arg(4096)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
