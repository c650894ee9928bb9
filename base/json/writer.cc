#include "base/json/writer.h"

#include <charconv>
#include <cmath>

namespace lm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether a byte is copied as it is (printable ASCII other than the quote and the backslash).
constexpr bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The length of the valid UTF-8 sequence at text[i] (lead byte >= 0x80), or 0 with `bad` set to
// the length of its longest valid prefix (at least 1) when it is invalid or cut short.
std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& bad) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0; // overlong
    if (lead == 0xED) hi = 0x9F; // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90; // overlong
    if (lead == 0xF4) hi = 0x8F; // above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) {
      bad = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(text[i + k]);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return need;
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
      std::size_t bad = 0;
      if (std::size_t len = sequence_length(text, i, bad); len != 0) {
        out.append(text.data() + i, len);
        i += len;
      } else {
        out.append(kReplacement);
        i += bad;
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
