// Texts quoted for messages and logs: in double quotes, with the backslash, the quote, NUL, tab,
// CR and LF written as \\ \" \0 \t \r \n and the other characters of an escape set as \u{hex}
// (lower-case hex, no leading zeros).
#pragma once

#include <string>
#include <string_view>

namespace lm {

enum class QuoteEscapes {
  // C0 controls and DEL. The text is read byte by byte: bytes of 0x80 and above are copied as
  // they are, valid UTF-8 or not (the network client's debug form).
  kAsciiControls,
  // C0 and C1 controls, DEL, and the bidi and format characters of unicode::is_bidi_or_format.
  // The text is read as UTF-8: a byte that starts no valid sequence is written as \xNN (the
  // remote-desktop commands' messages, which show names a user may be misled by).
  kControlsAndFormat,
};

std::string debug_quoted(std::string_view text, QuoteEscapes escapes);

} // namespace lm
