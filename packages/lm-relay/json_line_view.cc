#include "lm-relay/json_line_view.h"

#include <limits>

#include "base/json/json.h"
#include "base/json/string_scan.h"
#include "base/utf8.h"

namespace lm::relay {

using json::kMaxDepth; // the reader's nesting limit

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
  void skip_space() { p_ = json::skip_space(p_, end_); }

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
    const json::StringToken token = json::scan_string(p_, end_);
    if (key && token.escaped) {
      uncertain_ = true;
      return false;
    }
    if (!token.ok) return false;
    nodes_[index].escaped = token.escaped;
    p_ = token.end;
    close(index);
    return true;
  }

  bool number() {
    const std::uint32_t index = push(Kind::kNumber, p_);
    const char* start = p_;
    const json::NumberToken token = json::scan_number(p_, end_);
    if (token.fault != json::NumberFault::kNone) return false;
    p_ = token.end;
    close(index);
    // Up to 18 digits fit every 64-bit integer kind. Beyond a plain conversion's range lies an
    // overflow the reader refuses or an underflow it accepts: the view leaves both to it.
    if (token.integral && p_ - start <= 18) return true;
    const json::NumberValue v = json::read_number(start, token);
    if (v.kind != json::NumberValue::Kind::kRefused && !v.out_of_range) return true;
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
    if (*p == 'u') {
      const json::UnicodeEscape u = json::scan_unicode_escape(p + 1, end);
      utf8::append(scratch, u.code_point);
      p = u.end;
    } else {
      scratch.push_back(static_cast<char>(json::simple_escape(*p)));
      ++p;
    }
  }
  return scratch;
}

} // namespace lm::relay
