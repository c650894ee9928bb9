// redact_text over 64 MiB of typical tool output lines, against two others over the same lines:
// - the floor: one Vectorscan/Hyperscan scan per line of the whole rule set (all its rules and the
//   two number passes, translated to its dialect: boundaries as the neighbouring character,
//   look-aheads folded into the pattern), which only finds which rules hit and rewrites nothing.
//   Built when libhs is found. Goal: redact_text within 2x of it.
// - secretlint with its recommended preset, the tool users would pick instead (it comes from npm,
//   so it is not part of this program): bench/redact_vs_secretlint.sh runs it on the corpus this
//   program writes with LM_REDACT_CORPUS_OUT=<file>. Goal: ahead of it.
// LM_BENCH_MIB sets another corpus size.
#include <benchmark/benchmark.h>

#if LM_BENCH_HYPERSCAN
#include <hs/hs.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_report.h"
#include "loamstead-pty-core/redact.h"

namespace {

const std::size_t kCorpusBytes = std::getenv("LM_BENCH_MIB")
                                     ? std::strtoul(std::getenv("LM_BENCH_MIB"), nullptr, 10) << 20
                                     : 64u << 20;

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
    int n = std::snprintf(buf, sizeof buf, t, static_cast<int>(rng() % 10000),
                          static_cast<int>(rng() % 10000));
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
  std::size_t changed = 0;
  for (auto _ : state) {
    for (const auto& line : lines()) changed += !lm::pty_core::redact_text(line).kinds.empty();
  }
  benchmark::DoNotOptimize(changed);
  state.counters["changed_lines"] = static_cast<double>(changed / state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * joined().size()));
  state.counters["lines"] = static_cast<double>(lines().size());
}

#if LM_BENCH_HYPERSCAN
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The index just past the group that opens at `open`, skipping escapes and character classes.
std::size_t group_end(const std::string& s, std::size_t open) {
  int depth = 0;
  bool in_class = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string::npos;
}

// The rule's pattern in the Hyperscan dialect, hitting the same lines: the Unicode word boundary
// written out with look-arounds becomes the neighbouring character or the line's end; a look-ahead
// "C*?(?:words)" before "C*+" or "(C++" folds into "C*(?:words)C*" (before "(FC*+", a run with a
// narrower first character F, into "((?:FC*)?(?:words)C*"); the other look-aheads guard
// what the pattern requires right after them anyway and are dropped; possessive repetition
// becomes plain repetition.
std::string to_hyperscan(std::string s) {
  const std::string w = R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])";
  // Hyperscan has neither look-behind nor \b in UCP mode: the boundary consumes the character
  // beside it instead, which finds the same lines (every rule starts and ends with a word
  // character there). Alphabetic is written as letters and letter numbers.
  const std::string not_word = R"([^\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}])";
  s = replace_all(s, "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))",
                  "(?:" + not_word + "|$)");
  s = replace_all(s, "(?<!" + w + ")", "(?:^|" + not_word + ")");
  s = replace_all(s, "(?!" + w + ")", "(?:" + not_word + "|$)");
  for (std::size_t at = s.find("(?="); at != std::string::npos; at = s.find("(?=", at)) {
    const std::size_t end = group_end(s, at);
    if (end == std::string::npos) break;
    const std::string body = s.substr(at + 3, end - at - 4);
    const std::size_t class_end = body[0] == '[' ? body.find(']') + 1 : 0;
    const std::string cls = body.substr(0, class_end);
    if (class_end > 0 && body.compare(class_end, 5, "*?(?:") == 0) {
      const std::string words = body.substr(class_end + 2);
      if (s.compare(end, cls.size() + 2, cls + "*+") == 0) {
        s.replace(at, end - at + cls.size() + 2, cls + "*" + words + cls + "*");
        continue;
      }
      if (s.compare(end, cls.size() + 3, "(" + cls + "++") == 0) {
        s.replace(at, end - at + cls.size() + 3, "(" + cls + "*" + words + cls + "*");
        continue;
      }
      // "(F" C "*+", a run whose first character is narrower (F; every word starts with one of
      // its characters): "((?:F" C "*)?(?:words)" C "*".
      if (s.compare(end, 2, "([") == 0) {
        const std::size_t first_end = s.find(']', end + 2);
        if (first_end != std::string::npos &&
            s.compare(first_end + 1, cls.size() + 2, cls + "*+") == 0) {
          const std::string first = s.substr(end + 1, first_end + 1 - (end + 1));
          s.replace(at, first_end + 1 + cls.size() + 2 - at,
                    "((?:" + first + cls + "*)?" + words + cls + "*");
          continue;
        }
      }
    }
    s.erase(at, end - at);
  }
  s = replace_all(s, "*+", "*");
  s = replace_all(s, "++", "+");
  return s;
}

// Which rules hit each line, in one scan of the line. "lines_hit" (lines any rule hits) is at
// least BM_RedactText's "changed_lines": the floor finds every line the engine rewrites.
void BM_VectorscanRuleSet(benchmark::State& state) {
  std::vector<std::string> sources;
  for (const auto& rule : lm::pty_core::build_redaction_rules())
    sources.push_back(to_hyperscan(std::string(rule.source)));
  // The number passes replace only candidates whose ASCII digits pass their checks, so their
  // digits are written [0-9] (a Unicode \d repeated 19 times is too large for Hyperscan). The
  // card pattern also loses its leading boundary, for the same reason: it finds a few more lines.
  sources.push_back(
      replace_all(to_hyperscan(std::string(lm::pty_core::ssn_pattern_source())), "\\d", "[0-9]"));
  std::string pan =
      replace_all(to_hyperscan(std::string(lm::pty_core::pan_pattern_source())), "\\d", "[0-9]");
  if (const std::size_t digits = pan.find("[0-9]"); digits != std::string::npos)
    pan.erase(0, digits);
  sources.push_back(pan);
  std::vector<const char*> expressions;
  std::vector<unsigned> flags, ids;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    expressions.push_back(sources[i].c_str());
    flags.push_back(HS_FLAG_UTF8 | HS_FLAG_UCP | HS_FLAG_SINGLEMATCH);
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK, nullptr, &db,
                       &error) != HS_SUCCESS) {
    const std::string why =
        "rule " + std::to_string(error->expression) + ": " + error->message + ": " +
        (error->expression >= 0 ? sources[static_cast<std::size_t>(error->expression)] : "");
    hs_free_compile_error(error);
    state.SkipWithError(why.c_str());
    return;
  }
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
    hs_free_database(db);
    state.SkipWithError("no scratch");
    return;
  }
  struct Hits {
    std::vector<std::size_t> per_rule; // lines hit, per rule
    bool line_hit = false;
  } hits{std::vector<std::size_t>(sources.size())};
  const auto on_match = [](unsigned id, unsigned long long, unsigned long long, unsigned,
                           void* ctx) -> int {
    auto* h = static_cast<Hits*>(ctx);
    ++h->per_rule[id];
    h->line_hit = true;
    return 0;
  };
  std::size_t lines_hit = 0;
  for (auto _ : state) {
    for (const auto& line : lines()) {
      hits.line_hit = false;
      hs_scan(db, line.data(), static_cast<unsigned>(line.size()), 0, scratch, on_match, &hits);
      lines_hit += hits.line_hit;
    }
  }
  benchmark::DoNotOptimize(hits.per_rule.data());
  state.counters["lines_hit"] = static_cast<double>(lines_hit / state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * joined().size()));
  std::size_t total = 0;
  for (std::size_t n : hits.per_rule) total += n;
  state.counters["rule_hits"] = static_cast<double>(total / state.iterations());
  if (std::getenv("LM_BENCH_VERBOSE") != nullptr) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      std::fprintf(stderr, "rule %zu: %zu lines: %s\n", i + 1,
                   hits.per_rule[i] / state.iterations(), sources[i].c_str());
    }
  }
  hs_free_scratch(scratch);
  hs_free_database(db);
}
BENCHMARK(BM_VectorscanRuleSet)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
#endif

BENCHMARK(BM_RedactText)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lines();
  joined();
  if (const char* out = std::getenv("LM_REDACT_CORPUS_OUT")) {
    std::ofstream file(out, std::ios::binary);
    file << joined();
    if (!file) {
      std::fprintf(stderr, "cannot write the corpus to %s\n", out);
      return 1;
    }
  }
  lm::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
#if LM_BENCH_HYPERSCAN
  lm::bench::print_ratio(reporter, "BM_RedactText/iterations:1/real_time",
                         "BM_VectorscanRuleSet/iterations:1/real_time", 2.0);
#else
  std::printf("BM_RedactText against the Vectorscan floor: not built (libhs not found)\n");
#endif
  benchmark::Shutdown();
  return 0;
}
