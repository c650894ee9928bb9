#include "base/unicode.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace lm::unicode {

bool is_white_space(char32_t cp) {
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
}

bool is_mark(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const char* p = text.data() + pos;
  const auto lead = static_cast<unsigned char>(*p);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  const char* at = nullptr;
  const std::size_t len = utf8::sequence_length(p, text.data() + text.size(), at);
  if (len == 0) return std::nullopt;
  // The lead byte keeps 5, 4 or 3 bits of the code point; each continuation byte 6.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos += ascii_prefix_length(text.substr(pos));
    if (pos >= text.size()) break;
    if (!decode_utf8(text, pos)) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      out.append("\xEF\xBF\xBD");
      pos = start + 1;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    auto cp = decode_utf8(text, next);
    if (!cp || !is_white_space(*cp)) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    std::size_t next = begin;
    auto cp = decode_utf8(text, next);
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::size_t ascii_prefix_length(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t word;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&word, p + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  // Fewer than eight bytes left after ASCII: the text's last eight bytes answer at once when
  // they are ASCII too.
  if (i + 8 > n && n >= 8) {
    std::memcpy(&word, p + n - 8, sizeof word);
    if ((word & kHighBits) == 0) return n;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

bool has_combining_marks(std::string_view text) {
  std::size_t pos = ascii_prefix_length(text);
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      pos += ascii_prefix_length(text.substr(pos));
      continue;
    }
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      ++pos;
      continue;
    }
    if (is_mark(*cp)) return true;
  }
  return false;
}

std::string strip_combining_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = decode_utf8(text, pos);
    if (!cp) {
      pos = start + 1;
      out.append(text.substr(start, 1));
      continue;
    }
    if (!is_mark(*cp)) out.append(text.substr(start, pos - start));
  }
  return out;
}

} // namespace lm::unicode
