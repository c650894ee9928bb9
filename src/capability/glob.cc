#include "src/capability/glob.h"

#include <cstdint>
#include <vector>

namespace lm::app {
namespace {

// Reads a class at pattern[p] == '['; returns the index after its "]", or npos when unclosed.
std::size_t class_end(std::string_view pattern, std::size_t p) {
  std::size_t i = p + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i;  // a leading "]" is a member
  while (i < pattern.size() && pattern[i] != ']') {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    ++i;
  }
  return i < pattern.size() ? i + 1 : std::string_view::npos;
}

bool class_contains(std::string_view cls, char c) {
  // `cls` is the text between "[" and "]".
  std::size_t i = 0;
  bool negate = false;
  if (i < cls.size() && (cls[i] == '!' || cls[i] == '^')) negate = true, ++i;
  bool matched = false;
  bool first = true;
  while (i < cls.size()) {
    char lo = cls[i];
    if (lo == '\\' && i + 1 < cls.size()) lo = cls[++i];
    (void)first;
    first = false;
    char hi = lo;
    if (i + 2 < cls.size() && cls[i + 1] == '-') {
      hi = cls[i + 2];
      if (hi == '\\' && i + 3 < cls.size()) hi = cls[i + 3], ++i;
      i += 2;
    }
    auto uc = static_cast<unsigned char>(c);
    if (uc >= static_cast<unsigned char>(lo) && uc <= static_cast<unsigned char>(hi)) matched = true;
    ++i;
  }
  return matched != negate;
}

class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text, GlobOptions options)
      : pattern_(pattern), text_(text), options_(options),
        memo_((pattern.size() + 1) * (text.size() + 1), kUnknown) {}

  bool match(std::size_t p, std::size_t t) {
    std::int8_t& slot = memo_[p * (text_.size() + 1) + t];
    if (slot == kUnknown) slot = compute(p, t) ? 1 : 0;
    return slot == 1;
  }

 private:
  static constexpr std::int8_t kUnknown = -1;

  bool separator_blocks(std::size_t t) const { return options_.literal_separator && text_[t] == '/'; }

  bool compute(std::size_t p, std::size_t t) {
    if (p == pattern_.size()) return t == text_.size();
    char pc = pattern_[p];
    if (pc == '*') {
      bool double_star = p + 1 < pattern_.size() && pattern_[p + 1] == '*';
      if (double_star) {
        std::size_t q = p + 2;
        if (q < pattern_.size() && pattern_[q] == '/') {
          // "**/" matches nothing, or any run of whole folders.
          if (match(q + 1, t)) return true;
          for (std::size_t k = t; k < text_.size(); ++k) {
            if (text_[k] == '/' && match(q + 1, k + 1)) return true;
          }
          return false;
        }
        for (std::size_t k = t; k <= text_.size(); ++k) {
          if (match(q, k)) return true;
        }
        return false;
      }
      for (std::size_t k = t; k <= text_.size(); ++k) {
        if (match(p + 1, k)) return true;
        if (k < text_.size() && separator_blocks(k)) return false;
      }
      return false;
    }
    if (t == text_.size()) return false;
    char tc = text_[t];
    if (pc == '?') return !separator_blocks(t) && match(p + 1, t + 1);
    if (pc == '[') {
      std::size_t end = class_end(pattern_, p);
      if (end == std::string_view::npos) return tc == '[' && match(p + 1, t + 1);
      if (separator_blocks(t)) return false;
      return class_contains(pattern_.substr(p + 1, end - p - 2), tc) && match(end, t + 1);
    }
    if (pc == '\\' && p + 1 < pattern_.size()) return pattern_[p + 1] == tc && match(p + 2, t + 1);
    return pc == tc && match(p + 1, t + 1);
  }

  std::string_view pattern_;
  std::string_view text_;
  GlobOptions options_;
  std::vector<std::int8_t> memo_;
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, GlobOptions options) {
  return Matcher(pattern, text, options).match(0, 0);
}

std::string glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace lm::app
