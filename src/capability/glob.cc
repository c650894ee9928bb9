#include "src/capability/glob.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lm::app {
namespace {

// Reads a class at pattern[p] == '['; returns the index after its "]", or npos when unclosed.
std::size_t class_end(std::string_view pattern, std::size_t p) {
  std::size_t i = p + 1;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) ++i;
  if (i < pattern.size() && pattern[i] == ']') ++i; // a leading "]" is a member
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
  while (i < cls.size()) {
    char lo = cls[i];
    if (lo == '\\' && i + 1 < cls.size()) lo = cls[++i];
    char hi = lo;
    if (i + 2 < cls.size() && cls[i + 1] == '-') {
      hi = cls[i + 2];
      if (hi == '\\' && i + 3 < cls.size()) hi = cls[i + 3], ++i;
      i += 2;
    }
    auto uc = static_cast<unsigned char>(c);
    if (uc >= static_cast<unsigned char>(lo) && uc <= static_cast<unsigned char>(hi))
      matched = true;
    ++i;
  }
  return matched != negate;
}

enum class Kind : std::uint8_t {
  kLiteral,     // one given character
  kAny,         // `?`: one character
  kClass,       // `[...]`: one character of the class
  kStar,        // `*`: any run of characters
  kDoubleStar,  // `**`: any run of characters, "/" included
  kFolderStars, // `**/`: nothing, or any run of characters that ends with "/"
};

struct Token {
  Kind kind;
  char literal;
  std::string_view cls; // the text between "[" and "]"
};

Token of(Kind kind, char literal = 0, std::string_view cls = {}) {
  return Token{kind, literal, cls};
}

std::vector<Token> tokenize(std::string_view pattern) {
  std::vector<Token> out;
  for (std::size_t p = 0; p < pattern.size();) {
    char pc = pattern[p];
    if (pc == '*') {
      if (p + 1 < pattern.size() && pattern[p + 1] == '*') {
        if (p + 2 < pattern.size() && pattern[p + 2] == '/') {
          out.push_back(of(Kind::kFolderStars));
          p += 3;
        } else {
          out.push_back(of(Kind::kDoubleStar));
          p += 2;
        }
      } else {
        out.push_back(of(Kind::kStar));
        p += 1;
      }
    } else if (pc == '?') {
      out.push_back(of(Kind::kAny));
      p += 1;
    } else if (pc == '[') {
      std::size_t end = class_end(pattern, p);
      if (end == std::string_view::npos) {
        out.push_back(of(Kind::kLiteral, '['));
        p += 1;
      } else {
        out.push_back(of(Kind::kClass, 0, pattern.substr(p + 1, end - p - 2)));
        p = end;
      }
    } else if (pc == '\\' && p + 1 < pattern.size()) {
      out.push_back(of(Kind::kLiteral, pattern[p + 1]));
      p += 2;
    } else {
      out.push_back(of(Kind::kLiteral, pc));
      p += 1;
    }
  }
  return out;
}

} // namespace

// The pattern runs as a set of positions over its tokens, advanced one character of the text at
// a time: memory grows with the pattern alone, time with pattern times text, whatever the
// pattern's stars.
bool glob_match(std::string_view pattern, std::string_view text, GlobOptions options) {
  const std::vector<Token> tokens = tokenize(pattern);
  const std::size_t n = tokens.size();
  // at[i]: before token i (at[n]: the whole pattern matched); inside[i]: within the run of a
  // `**/` token, which can only be left through a "/".
  std::vector<char> at(n + 1, 0);
  std::vector<char> inside(n + 1, 0);
  std::vector<char> next_at(n + 1, 0);
  std::vector<char> next_inside(n + 1, 0);
  auto close = [&](std::vector<char>& set) {
    // Tokens that may match nothing let the position move on without a character.
    for (std::size_t i = 0; i < n; ++i) {
      Kind k = tokens[i].kind;
      if (set[i] && (k == Kind::kStar || k == Kind::kDoubleStar || k == Kind::kFolderStars))
        set[i + 1] = 1;
    }
  };
  at[0] = 1;
  close(at);
  for (char c : text) {
    const bool blocked = options.literal_separator && c == '/';
    std::fill(next_at.begin(), next_at.end(), 0);
    std::fill(next_inside.begin(), next_inside.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (inside[i]) {
        next_inside[i] = 1;
        if (c == '/') next_at[i + 1] = 1;
        any = true;
      }
      if (!at[i]) continue;
      const Token& t = tokens[i];
      switch (t.kind) {
      case Kind::kLiteral:
        if (c == t.literal) next_at[i + 1] = 1;
        break;
      case Kind::kAny:
        if (!blocked) next_at[i + 1] = 1;
        break;
      case Kind::kClass:
        if (!blocked && class_contains(t.cls, c)) next_at[i + 1] = 1;
        break;
      case Kind::kStar:
        if (!blocked) next_at[i] = 1;
        break;
      case Kind::kDoubleStar:
        next_at[i] = 1;
        break;
      case Kind::kFolderStars:
        next_inside[i] = 1;
        if (c == '/') next_at[i + 1] = 1;
        break;
      }
      any = true;
    }
    if (!any) return false;
    close(next_at);
    at.swap(next_at);
    inside.swap(next_inside);
  }
  return at[n] != 0;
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

} // namespace lm::app
