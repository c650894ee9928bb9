// redact_text over 64 MiB of typical tool output lines, against the floor of this design: one
// PCRE2 JIT scan of the same text with a single alternation of every pattern. Both report
// bytes_per_second; LM_BENCH_MIB sets another corpus size.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "loamstead-pty-core/redact.h"

namespace {

const std::size_t kCorpusBytes = std::getenv("LM_BENCH_MIB") ? std::strtoul(std::getenv("LM_BENCH_MIB"), nullptr, 10) << 20 : 64u << 20;

// Lines as the three tools and the programs they run print them; about one in fifty holds a secret
// and a few hold combining marks.
const char* const kTemplates[] = {
    R"({"type":"assistant","message":{"id":"msg_%d","role":"assistant","content":[{"type":"text","text":"I'll update the parser in src/parse_%d.rs and rerun the tests."}]},"session_id":"b96184ed-c4c6-490c-a3ba-0186bd5022f2"})",
    R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_%d","type":"tool_result","content":"src/main.rs\nsrc/lib.rs\nsrc/parse_%d.rs"}]}})",
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_%d","name":"Bash","input":{"command":"cargo test -p core -- parse_%d"}}]}})",
    R"({"type":"item.completed","item":{"id":"item_%d","type":"agent_message","text":"All %d tests pass."}})",
    R"({"type":"turn.completed","usage":{"input_tokens":%d,"cached_input_tokens":1024,"output_tokens":%d}})",
    "[%d/412] Building CXX object src/CMakeFiles/app.dir/commands/handler_%d.cc.o",
    "src/handler_%d.cc:%d:17: warning: unused variable 'count' [-Wunused-variable]",
    "test parse::tests::case_%d ... ok (%d ms)",
    "2024-03-04T10:12:45.%03dZ INFO worker started pid=%d queue=default",
    "    at Object.<anonymous> (/home/dev/app/index.js:%d:%d)",
    "diff --git a/src/auth_%d.rs b/src/auth_%d.rs",
    "+    let value = self.fetch(%d).context(\"refresh %d\")?;",
    "The café on the corner serves crème brûlée (table %d, seat %d).",
    "Tie\u0301ng Vie\u0323t co\u0301 da\u0302\u0301u thanh %d/%d.",
    "GET /api/v1/items?page=%d&per_page=%d 200 12ms",
    "| src/module_%d.rs | %d | 93.1%% |",
};
const char* const kSecretTemplates[] = {
    "export GITHUB_TOKEN=ghp_16C7e42F292c6912E7710c838347Ae%04d%04d",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx%04d.dozjgNryP4J3jVmNHl%04d",
    R"({"type":"assistant","content":"DATABASE_URL=postgres://app:pw%d@db:5432/app%d"})",
    R"({"password": "hunter%d", "user": "u%d"})",
};

std::vector<std::string> make_lines() {
  std::vector<std::string> lines;
  std::mt19937 rng(42);
  std::size_t total = 0;
  char buf[512];
  while (total < kCorpusBytes) {
    const char* t = rng() % 50 == 0 ? kSecretTemplates[rng() % std::size(kSecretTemplates)]
                                    : kTemplates[rng() % std::size(kTemplates)];
    int n = std::snprintf(buf, sizeof buf, t, static_cast<int>(rng() % 10000), static_cast<int>(rng() % 10000));
    lines.emplace_back(buf, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n) + 1;
  }
  return lines;
}

const std::vector<std::string>& lines() {
  static const std::vector<std::string> l = make_lines();
  return l;
}

const std::string& joined() {
  static const std::string text = [] {
    std::string t;
    for (const auto& l : lines()) t.append(l).push_back('\n');
    return t;
  }();
  return text;
}


void BM_RedactText(benchmark::State& state) {
  std::size_t kinds = 0;
  for (auto _ : state) {
    for (const auto& line : lines()) kinds += lm::pty::redact_text(line).kinds.size();
  }
  benchmark::DoNotOptimize(kinds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * joined().size()));
  state.counters["lines"] = static_cast<double>(lines().size());
}

void BM_SingleAlternationScan(benchmark::State& state) {
  std::string alternation;
  for (const auto& rule : lm::pty::build_redaction_rules()) {
    alternation += (alternation.empty() ? "(?:" : "|(?:") + std::string(rule.source) + ")";
  }
  alternation += "|(?:" + std::string(lm::pty::ssn_pattern_source()) + ")";
  alternation += "|(?:" + std::string(lm::pty::pan_pattern_source()) + ")";
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(alternation.data()), alternation.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
  if (code == nullptr || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
    state.SkipWithError("alternation does not compile with JIT");
    return;
  }
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  std::size_t matches = 0;
  for (auto _ : state) {
    // Line by line, like the redaction: one subject per line, every match found.
    for (const auto& line : lines()) {
      PCRE2_SIZE start = 0;
      while (start < line.size()) {
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), start, 0, md, nullptr);
        if (rc < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        ++matches;
        start = ov[1] > ov[0] ? ov[1] : ov[0] + 1;
      }
    }
  }
  benchmark::DoNotOptimize(matches);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * joined().size()));
  state.counters["matches"] = static_cast<double>(matches / state.iterations());
  pcre2_match_data_free(md);
  pcre2_code_free(code);
}

BENCHMARK(BM_RedactText)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SingleAlternationScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lines();
  joined();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
