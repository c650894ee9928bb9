// Strict argument decoding of a typical fs_write_range call (8 MiB of base64) against a plain
// nlohmann DOM parse of the same text. The ratio is printed as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "base/json/json.h"
#include "src/commands/arguments.h"
#include "src/fs/fs_args.h"

namespace {

std::string make_call() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string b64(8 * 1024 * 1024, 'A');
  for (auto& c : b64) c = kAlphabet[rng() % 64];
  return R"({"relPath":"docs/report.bin","write":{"offset":4096,"old_length":512,"new_bytes_b64":")" + b64 +
         R"(","if_match_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})";
}

const std::string& call_text() {
  static const std::string text = make_call();
  return text;
}

void strict_decode() {
  auto v = lm::json::parse_strict(call_text());
  lm::app::ArgReader args("fs_write_range", *v);
  auto rel = args.text("relPath");
  auto write = args.read("write", lm::fs::read_write_range);
  benchmark::DoNotOptimize(rel);
  benchmark::DoNotOptimize(write);
  if (!write) std::abort();
}

void plain_parse() {
  auto v = nlohmann::json::parse(call_text());
  benchmark::DoNotOptimize(v);
}

void BM_StrictArgs(benchmark::State& state) {
  for (auto _ : state) strict_decode();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * call_text().size()));
}

void BM_PlainNlohmannParse(benchmark::State& state) {
  for (auto _ : state) plain_parse();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * call_text().size()));
}

template <class F>
double seconds_per_run(F&& f, int runs) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_Ratio(benchmark::State& state) {
  double ratio = 0;
  for (auto _ : state) {
    double strict = seconds_per_run(strict_decode, 10);
    double plain = seconds_per_run(plain_parse, 10);
    ratio = strict / plain;
  }
  state.counters["strict_over_plain"] = ratio;
  state.counters["target_max"] = 1.5;
}

BENCHMARK(BM_StrictArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
