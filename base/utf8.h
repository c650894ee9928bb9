// UTF-8 steps shared by the text readers' hot loops (inline so each loop keeps them in place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lm::utf8 {

// The length of the well-formed UTF-8 sequence at p (lead byte 0x80 or above), 0 when there is
// none (overlong forms, surrogates and code points above U+10FFFF included); `at` is then set to
// the offending byte, or to `end` when the sequence is cut short.
inline std::size_t sequence_length(const char* p, const char* end, const char*& at) {
  const auto lead = static_cast<unsigned char>(*p);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    at = p;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (p + k >= end) {
      at = end;
      return 0;
    }
    const auto c = static_cast<unsigned char>(p[k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) {
      at = p + k;
      return 0;
    }
  }
  return need;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF; the caller has checked).
inline void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

} // namespace lm::utf8
