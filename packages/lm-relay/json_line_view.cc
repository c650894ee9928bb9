#include "lm-relay/json_line_view.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "base/json/json.h"
#include "base/json/string_scan.h"
#include "base/utf8.h"

namespace lm::relay {
namespace {

using json::kMaxDepth; // the reader's nesting limit

// Four hex digits at p (the caller has checked there are four bytes).
inline bool hex4(const char* p, std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = ascii::hex_value(p[i]);
    if (d < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(d);
  }
  return true;
}

} // namespace

// Recursive descent over the grammar of the relay reader, with its limits: nothing but white
// space around the one value, no byte-order mark, strings of well-formed UTF-8 without raw
// control characters, escapes and surrogate pairs as the reader takes them, 127 levels of
// nesting at most.
class JsonLineView::Scanner {
public:
  Scanner(std::string_view text, std::vector<Node>& nodes)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), nodes_(nodes) {}

  Scan run() {
    skip_space();
    if (!value(0)) return uncertain_ ? Scan::kUncertain : Scan::kOther;
    skip_space();
    if (p_ != end_) return Scan::kOther;
    return nodes_.front().kind == Kind::kObject ? Scan::kObject : Scan::kOther;
  }

private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  std::uint32_t offset(const char* p) const { return static_cast<std::uint32_t>(p - begin_); }

  std::uint32_t push(Kind kind, const char* start) {
    nodes_.push_back(Node{kind, false, offset(start), 0, 0});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  void close(std::uint32_t index) {
    nodes_[index].end = offset(p_);
    nodes_[index].next = static_cast<std::uint32_t>(nodes_.size());
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
    case '{':
      return object(depth);
    case '[':
      return array(depth);
    case '"':
      return string(false);
    case 't':
      return literal("true", Kind::kTrue);
    case 'f':
      return literal("false", Kind::kFalse);
    case 'n':
      return literal("null", Kind::kNull);
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number();
      return false;
    }
  }

  bool literal(std::string_view word, Kind kind) {
    const std::uint32_t index = push(kind, p_);
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    close(index);
    return true;
  }

  bool object(std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return false;
    const std::uint32_t index = push(Kind::kObject, p_);
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      close(index);
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      if (!string(true)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        close(index);
        return true;
      }
      return false;
    }
  }

  bool array(std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return false;
    const std::uint32_t index = push(Kind::kArray, p_);
    ++p_;
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      close(index);
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      skip_space();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        close(index);
        return true;
      }
      return false;
    }
  }

  // A key with escapes would have to be decoded to be looked up: the full reader takes it.
  bool string(bool key) {
    const std::uint32_t index = push(Kind::kString, p_);
    ++p_;
    for (;;) {
      p_ = json::find_string_special(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        close(index);
        return true;
      }
      if (c >= 0x80) {
        const char* bad = nullptr;
        const std::size_t len = utf8::sequence_length(p_, end_, bad);
        if (len == 0) return false;
        p_ += len;
        continue;
      }
      if (c < 0x20) return false;
      // A backslash.
      if (key) {
        uncertain_ = true;
        return false;
      }
      nodes_[index].escaped = true;
      ++p_;
      if (p_ == end_) return false;
      switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        continue;
      case 'u': {
        ++p_;
        std::uint32_t cp = 0;
        if (end_ - p_ < 4 || !hex4(p_, cp)) return false;
        p_ += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p_ += 6;
        }
        continue;
      }
      default:
        return false;
      }
    }
  }

  static bool digit(const char* p, const char* end) { return p != end && *p >= '0' && *p <= '9'; }

  bool number() {
    const std::uint32_t index = push(Kind::kNumber, p_);
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!digit(p_, end_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit(p_, end_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit(p_, end_)) return false;
      while (digit(p_, end_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit(p_, end_)) return false;
      while (digit(p_, end_)) ++p_;
    }
    close(index);
    // Up to 18 digits fit every 64-bit integer kind; the reader takes longer integers, fractions
    // and exponents as doubles and refuses those that overflow.
    if (integral && p_ - start <= 18) return true;
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (auto [ptr, ec] = std::from_chars(start, p_, v); ec == std::errc() && ptr == p_)
          return true;
      } else {
        std::uint64_t v = 0;
        if (auto [ptr, ec] = std::from_chars(start, p_, v); ec == std::errc() && ptr == p_)
          return true;
      }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc() && ptr == p_ && std::isfinite(d)) return true;
    // Out of range: an overflow the reader refuses or an underflow it accepts.
    uncertain_ = true;
    return false;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<Node>& nodes_;
  bool uncertain_ = false;
};

JsonLineView::Scan JsonLineView::scan(std::string_view text) {
  text_ = text;
  nodes_.clear();
  nodes_.reserve(64);
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return Scan::kUncertain;
  if (text.starts_with(json::kByteOrderMark)) return Scan::kOther;
  return Scanner(text, nodes_).run();
}

std::uint32_t JsonLineView::member(std::uint32_t index, std::string_view key) const {
  if (index == kAbsent || nodes_[index].kind != Kind::kObject) return kAbsent;
  std::uint32_t found = kAbsent;
  for (std::uint32_t k = index + 1; k < nodes_[index].next; k = nodes_[k + 1].next) {
    const Node& name = nodes_[k];
    if (name.end - name.begin - 2 == key.size() && text_.substr(name.begin + 1, key.size()) == key)
      found = k + 1;
  }
  return found;
}

std::string_view JsonLineView::text(std::uint32_t index, std::string& scratch) const {
  const Node& n = nodes_[index];
  std::string_view body = text_.substr(n.begin + 1, n.end - n.begin - 2);
  scratch.clear();
  if (!n.escaped) return body;
  scratch.reserve(body.size());
  const char* p = body.data();
  const char* end = p + body.size();
  while (p != end) {
    const char* run = p;
    while (p != end && *p != '\\') ++p;
    scratch.append(run, p);
    if (p == end) break;
    ++p; // the scan has checked every escape
    switch (*p) {
    case 'b':
      scratch.push_back('\b');
      break;
    case 'f':
      scratch.push_back('\f');
      break;
    case 'n':
      scratch.push_back('\n');
      break;
    case 'r':
      scratch.push_back('\r');
      break;
    case 't':
      scratch.push_back('\t');
      break;
    case 'u': {
      std::uint32_t cp = 0;
      (void)hex4(p + 1, cp);
      p += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t low = 0;
        (void)hex4(p + 3, low);
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      utf8::append(scratch, cp);
      break;
    }
    default: // the quote, the backslash and the slash stand for themselves
      scratch.push_back(*p);
      break;
    }
    ++p;
  }
  return scratch;
}

} // namespace lm::relay
