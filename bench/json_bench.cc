// Strict argument decoding of a typical fs_write_range call (8 MiB of base64: the strict read of
// the text, the argument lookup and the record reader) against CPython's json.loads of the same
// text (its C parser, run in a python3 process on a copy of the text; only json.loads is timed).
// simdjson's DOM parse of the text is shown beside them where the library is installed, and the
// nlohmann DOM parse the strict reader used to be built on. The text is made before any clock
// runs, and the process has the allocator settings the programs that decode such calls start with
// (the window and lm-invoke), so the figure is the decoder's, not the making of the input or the
// page faults of fresh mappings under the C library's own settings.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#if LM_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "base/json/json.h"
#include "bench/ratio_report.h"
#include "bench/support/python_peer.h"
#include "platform/linux/allocator.h"
#include "src/core/page_args.h"
#include "src/fs/fs_args.h"

namespace {

std::string make_call() {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string b64(8 * 1024 * 1024, 'A');
  for (auto& c : b64) c = kAlphabet[rng() % 64];
  return R"({"relPath":"docs/report.bin","write":{"offset":4096,"old_length":512,"new_bytes_b64":")" +
         b64 +
         R"(","if_match_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})";
}

const std::string& call_text() {
  static const std::string text = make_call();
  return text;
}

void BM_StrictArgs(benchmark::State& state) {
  for (auto _ : state) {
    auto v = lm::json::parse_strict(call_text());
    if (!v) std::abort();
    namespace page_args = lm::app::page_args;
    auto rel = page_args::read_key("fs_write_range", *v, "relPath", lm::json::read_text);
    auto write = page_args::read_key("fs_write_range", *v, "write", lm::fs::read_write_range);
    if (!rel || !write || write->new_bytes_b64.size() != 8 * 1024 * 1024) std::abort();
    benchmark::DoNotOptimize(rel);
    benchmark::DoNotOptimize(write);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * call_text().size()));
}

void BM_PlainNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(call_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * call_text().size()));
}

#if LM_BENCH_SIMDJSON
void BM_SimdjsonDom(benchmark::State& state) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(call_text());
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS) std::abort();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * call_text().size()));
}
BENCHMARK(BM_SimdjsonDom)->Unit(benchmark::kMillisecond);
#endif

// The peer: CPython's json.loads of the same text, the lowest of `runs` inside python3.
void BM_PythonJsonLoads(benchmark::State& state) {
  lm::bench::time_python_json_loads(state, call_text(), static_cast<int>(state.range(0)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * call_text().size()));
}

BENCHMARK(BM_StrictArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonLoads)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  lm::platform::use_large_request_allocator();
  call_text();
  return lm::bench::run_benchmarks(argc, argv, [](const lm::bench::RecordingReporter& r) {
    std::printf("\n");
    // Goal: the strict decode at most as slow as CPython's json.loads of the same text.
    lm::bench::print_ratio(r, "BM_StrictArgs", "BM_PythonJsonLoads/10/iterations:1/manual_time",
                           1.0);
#if LM_BENCH_SIMDJSON
    double simd = 0, py = 0;
    if (r.figure("BM_SimdjsonDom", simd) &&
        r.figure("BM_PythonJsonLoads/10/iterations:1/manual_time", py) && py > 0) {
      std::printf(
          "BM_SimdjsonDom / BM_PythonJsonLoads = %.2fx (shown beside the strict reader, no goal)\n",
          simd / py);
    }
#else
    std::printf("BM_SimdjsonDom: not built (simdjson not installed)\n");
#endif
    lm::bench::print_ratio(r, "BM_StrictArgs", "BM_PlainNlohmannParse", 1.0);
  });
}
