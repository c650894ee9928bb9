#include "base/debug_quote.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/unicode.h"

namespace lm {

std::string debug_quoted(std::string_view text, QuoteEscapes escapes) {
  const bool decode = escapes == QuoteEscapes::kControlsAndFormat;
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t cp = static_cast<unsigned char>(text[pos]);
    if (cp < 0x80 || !decode) {
      ++pos;
    } else if (auto decoded = unicode::decode_utf8(text, pos)) {
      cp = *decoded;
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[start]));
      ++pos;
      continue;
    }
    switch (cp) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case 0:
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    default: {
      const bool escaped = decode ? unicode::is_control(cp) || unicode::is_bidi_or_format(cp)
                                  : cp < 0x20 || cp == 0x7F;
      if (escaped) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      } else {
        out.append(text.substr(start, pos - start));
      }
    }
    }
  }
  out += '"';
  return out;
}

} // namespace lm
