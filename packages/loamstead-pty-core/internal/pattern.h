// A compiled PCRE2 pattern (UTF + UCP, JIT where the platform has it) with a bounded search.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

struct pcre2_real_code_8;

namespace lm::pty_core::internal {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool set = false;
  std::string_view of(std::string_view subject) const {
    return set ? subject.substr(begin, end - begin) : std::string_view();
  }
};

// Group 0 is the whole match; the patterns of this package use at most three groups.
inline constexpr std::size_t kMaxGroups = 3;
using MatchSpans = std::array<Span, kMaxGroups + 1>;

enum class FindResult { kFound, kNone, kError };

// Thread rule: a compiled pattern is read-only and shared; each thread uses its own match data.
class Pattern {
public:
  // Compiles `source`. The sources are fixed in the program: one that does not compile is a
  // defect of the build and aborts with the compiler's message.
  explicit Pattern(std::string_view source);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Searches `subject` from byte `start` (a character boundary). The subject must be valid UTF-8
  // (the caller checks once; searches skip the check). kError covers the match limit, the JIT
  // stack limit and any other engine failure: callers treat it as "could not be scanned".
  FindResult find(std::string_view subject, std::size_t start, MatchSpans& out) const;

private:
  pcre2_real_code_8* code_ = nullptr;
};

// The match limit of every search (PCRE2's counter of its main loop; with JIT a comparable bound).
inline constexpr unsigned kMatchLimit = 5'000'000;
inline constexpr unsigned kDepthLimit = 100'000;

} // namespace lm::pty_core::internal
