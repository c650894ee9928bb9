// The texts a strict base64 decoder must refuse, shared by the decoder's own tests and by the
// tests of every command and stored file that decodes base64. `high_bytes` marks the texts with
// bytes of 0x80 and above, which a decoder may wrongly take as alphabet characters.
#pragma once

#include <string_view>

#include "base/base64.h"

namespace lm::test {

struct Base64Rejection {
  std::string_view name;
  std::string_view text;
  Base64Form form;
  std::string_view error; // the whole message of the refusal
  bool high_bytes = false;
};

inline constexpr std::string_view kSixtyFourEAcutes =
    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
    "\xa9\xc3\xa9\xc3\xa9"
    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
    "\xa9\xc3\xa9\xc3\xa9"
    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
    "\xa9\xc3\xa9\xc3\xa9"
    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
    "\xa9\xc3\xa9\xc3\xa9"
    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
static_assert(kSixtyFourEAcutes.size() == 128);

inline constexpr Base64Form kStd = Base64Form::kStandardPadded;
inline constexpr Base64Form kUrl = Base64Form::kUrlUnpadded;

inline constexpr Base64Rejection kBase64Rejections[] = {
    // Bytes of 0x80 and above, in every position of a group.
    {"a_acute_a_circumflex", "\xc3\x81\xc3\x82", kStd,
     "character at offset 0 is not in the standard base64 alphabet", true},
    {"sixty_four_e_acutes", kSixtyFourEAcutes, kStd,
     "character at offset 0 is not in the standard base64 alphabet", true},
    {"latin1_e_acute_last", "QUJD\xe9\xe9\xe9\xe9", kStd,
     "character at offset 4 is not in the standard base64 alphabet", true},
    {"four_bytes_0x80", "\x80\x80\x80\x80", kStd,
     "character at offset 0 is not in the standard base64 alphabet", true},
    {"byte_0xff_third",
     "QU\xff"
     "D",
     kStd, "character at offset 2 is not in the standard base64 alphabet", true},
    {"high_bit_letter", "QUJ\xc4", kStd,
     "character at offset 3 is not in the standard base64 alphabet", true},
    {"url_a_acute_a_circumflex", "\xc3\x81\xc3\x82", kUrl,
     "character at offset 0 is not in the URL-safe base64 alphabet", true},
    {"url_high_bit_letter", "QUJ\xc4", kUrl,
     "character at offset 3 is not in the URL-safe base64 alphabet", true},
    // Other characters outside the alphabet.
    {"star", "QU*D", kStd, "character at offset 2 is not in the standard base64 alphabet"},
    {"space", "QU D", kStd, "character at offset 2 is not in the standard base64 alphabet"},
    {"line_feed_after", "QUJD\n", kStd,
     "character at offset 4 is not in the standard base64 alphabet"},
    {"nul", std::string_view("QU\0D", 4), kStd,
     "character at offset 2 is not in the standard base64 alphabet"},
    {"url_letters_in_standard", "QU-_", kStd,
     "character at offset 2 is not in the standard base64 alphabet"},
    {"standard_letters_in_url", "QU+/", kUrl,
     "character at offset 2 is not in the URL-safe base64 alphabet"},
    // Padding and length.
    {"padding_missing", "QQ", kStd, "invalid length 2 (not a multiple of 4)"},
    {"padding_short", "QQ=", kStd, "invalid length 3 (not a multiple of 4)"},
    {"padding_three", "Q===", kStd, "padding (\"=\") at offset 1 is misplaced"},
    {"padding_inside", "QQ==QUJD", kStd, "padding (\"=\") at offset 2 is misplaced"},
    {"padding_first", "=QUJ", kStd, "padding (\"=\") at offset 0 is misplaced"},
    {"padding_only", "====", kStd, "padding (\"=\") at offset 0 is misplaced"},
    {"one_left_over", "QUJDR", kStd, "invalid length 5 (not a multiple of 4)"},
    {"url_padding", "QQ==", kUrl, "padding (\"=\") at offset 2 is not allowed"},
    {"url_one_left_over", "QUJDR", kUrl, "invalid length 5 (a single character left over)"},
    // Spare bits.
    {"spare_bits_one_byte", "QR==", kStd, "non-zero trailing bits in the last character"},
    {"spare_bits_two_bytes", "QUJ=", kStd, "non-zero trailing bits in the last character"},
    {"url_spare_bits", "QUJ", kUrl, "non-zero trailing bits in the last character"},
};

} // namespace lm::test
