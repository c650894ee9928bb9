#include "base/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>

#include "base/json/string_scan.h"
#include "base/utf8.h"

namespace lm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// [from, to) appended (by length: the iterator form of append is the slower one).
void append_span(std::string& out, const char* from, const char* to) {
  out.append(from, static_cast<std::size_t>(to - from));
}

template <class T> void append_integer(std::string& out, T v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v);
  out.append(digits, end);
}

} // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p; // the first byte not yet copied
  for (;;) {
    // Plain bytes and well-formed sequences stay in the run and are copied together.
    p = find_string_special(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const char* at = nullptr;
      if (const std::size_t len = utf8::sequence_length(p, end, at); len != 0) {
        p += len;
        continue;
      }
      // One replacement for the longest valid prefix of the sequence (at least its lead byte).
      append_span(out, run, p);
      out.append(kReplacement);
      p += std::max<std::ptrdiff_t>(1, at - p);
      run = p;
      continue;
    }
    append_span(out, run, p);
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    run = ++p;
  }
  append_span(out, run, end);
  out.push_back('"');
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::text(std::string_view v) {
  separate();
  append_quoted(out_, v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::unsigned_number(std::uint64_t v) {
  separate();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::signed_number(std::int64_t v) {
  separate();
  append_integer(out_, v);
  return *this;
}

Writer& Writer::float_number(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_ += "null";
  } else {
    out_ += write(Value(v));
  }
  return *this;
}

Writer& Writer::json(const Value& v) {
  separate();
  out_ += write(v);
  return *this;
}

Writer& Writer::json(const Generic& v) {
  separate();
  out_ += write(v);
  return *this;
}

Writer& Writer::raw_json(std::string_view text) {
  separate();
  out_.append(text);
  return *this;
}

} // namespace lm::json
