#include "base/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace lm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether a byte is copied as it is (printable ASCII other than the quote and the backslash).
constexpr bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

template <class T> void append_integer(std::string& out, T v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v);
  out.append(digits, end);
}

} // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const char* at = nullptr;
      if (std::size_t len = utf8::sequence_length(text.data() + i, text.data() + n, at); len != 0) {
        out.append(text.data() + i, len);
        i += len;
      } else {
        // One replacement for the longest valid prefix of the sequence (at least its lead byte).
        out.append(kReplacement);
        i += std::max<std::size_t>(1, static_cast<std::size_t>(at - (text.data() + i)));
      }
      continue;
    }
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
    ++i;
  }
  out.push_back('"');
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_) {
    out_.push_back(',');
  }
  first_ = false;
}

Writer& Writer::open(char bracket) {
  separate();
  out_.push_back(bracket);
  first_ = true;
  return *this;
}

Writer& Writer::close(char bracket) {
  out_.push_back(bracket);
  // The closed container was a value of the level around it.
  first_ = false;
  after_key_ = false;
  return *this;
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
