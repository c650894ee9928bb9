#include "loamstead-pty-core/internal/redact_rule_check.h"

#include <memory>

#include "base/ascii.h"
#include "loamstead-pty-core/internal/pattern.h"

namespace lm::pty_core::internal {
namespace {

std::string rule_name(std::size_t i, const RuleDef& rule) {
  return "rule " + std::to_string(i) + " (" + std::string(rule.kind) + ")";
}

// The rule's checks against its own samples.
void check_samples(std::size_t i, const RuleDef& rule, const RuleSamples& own,
                   std::vector<std::string>& faults) {
  const std::string name = rule_name(i, rule);
  if (own.samples.empty()) faults.push_back(name + ": no sample");
  const Pattern pattern(rule.source);
  std::vector<bool> needle_seen(rule.needles.size(), false);
  for (std::string_view sample : own.samples) {
    MatchSpans m;
    if (pattern.find(sample, 0, m) != FindResult::kFound) {
      faults.push_back(name + ": does not match its sample \"" + std::string(sample) + "\"");
      continue;
    }
    const std::string match =
        rule.caseless ? ascii::lowered(m[0].of(sample)) : std::string(m[0].of(sample));
    bool held = false;
    for (std::size_t k = 0; k < rule.needles.size(); ++k) {
      if (rule.needles[k].empty() || match.find(rule.needles[k]) == std::string::npos) continue;
      held = true;
      needle_seen[k] = true;
    }
    if (!held) {
      faults.push_back(name + ": none of its needles occurs in its match \"" +
                       std::string(m[0].of(sample)) + "\", so the rule is never run on it");
    }
  }
  for (std::size_t k = 0; k < rule.needles.size(); ++k) {
    if (!rule.needles[k].empty() && !needle_seen[k] && !own.samples.empty()) {
      faults.push_back(name + ": its needle \"" + std::string(rule.needles[k]) +
                       "\" occurs in none of its samples' matches");
    }
  }
}

} // namespace

std::vector<std::string> check_rule_table(std::span<const RuleDef> table,
                                          std::span<const RuleSamples> samples) {
  std::vector<std::string> faults;
  if (table.size() > kMaxGatedRules) {
    faults.push_back("the table has " + std::to_string(table.size()) + " rules; the needle index " +
                     "keeps " + std::to_string(kMaxGatedRules) + " apart");
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const RuleDef& rule = table[i];
    if (const char* fault = needle_fault(rule); fault != nullptr) {
      faults.push_back(rule_name(i, rule) + ": " + fault);
      continue;
    }
    if (i >= samples.size()) {
      faults.push_back(rule_name(i, rule) + ": no samples");
      continue;
    }
    if (samples[i].kind != rule.kind) {
      faults.push_back(rule_name(i, rule) + ": the samples in its place are for " +
                       std::string(samples[i].kind));
      continue;
    }
    check_samples(i, rule, samples[i], faults);
  }
  for (std::size_t i = table.size(); i < samples.size(); ++i) {
    faults.push_back("samples for " + std::string(samples[i].kind) + " beyond the last rule");
  }
  return faults;
}

} // namespace lm::pty_core::internal
