#include "lm-path/normalize.h"

#include <algorithm>
#include <array>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include "base/ascii.h"
#include "base/unicode.h"

namespace lm::path {
namespace {

tl::unexpected<ConfinementError> refuse(FailureReason reason) {
  return tl::unexpected(ConfinementError{std::nullopt, std::nullopt, reason});
}

bool has_percent_escape(std::string_view text) {
  if (text.size() < 3) return false;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '%' && ascii::is_hex_digit(text[i + 1]) && ascii::is_hex_digit(text[i + 2]))
      return true;
  }
  return false;
}

bool has_separator_char(std::string_view text) {
  return text.find_first_of("./\\") != std::string_view::npos;
}

std::size_t count_of(std::string_view text, char c) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

// The form of `text` under `norm`; the text unchanged if ICU refuses it.
std::string normalized(const icu::Normalizer2& norm, std::string_view text) {
  std::string out;
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  norm.normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                     nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// Step 4: compatibility characters must not fold into path separators or dots. Returns the NFC
// form, or nullopt for a fold.
std::optional<std::string> nfc_without_folds(std::string_view text) {
  if (unicode::is_ascii(text)) return std::string(text); // ASCII is its own NFC and NFKC form
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::nullopt; // no normaliser: refuse rather than guess
  std::string nfc_form = normalized(*nfc, text);
  std::string nfkc_form = normalized(*nfkc, text);
  if (nfc_form != nfkc_form) {
    for (char c : {'.', '/', '\\'}) {
      if (count_of(nfc_form, c) != count_of(nfkc_form, c)) return std::nullopt;
    }
  }
  std::size_t pos = 0;
  while (pos < nfc_form.size()) {
    std::size_t start = pos;
    if (!unicode::decode_utf8(nfc_form, pos)) return std::nullopt;
    std::string_view one(nfc_form.data() + start, pos - start);
    if (one.size() == 1) continue;
    // A character that NFKC leaves alone whatever surrounds it cannot fold (no normalisation,
    // no allocation for it).
    UChar32 cp = 0;
    U8_GET_UNSAFE(reinterpret_cast<const std::uint8_t*>(one.data()), 0, cp);
    if (nfkc->isInert(cp)) continue;
    std::string folded = normalized(*nfkc, one);
    if (folded != one && has_separator_char(folded)) return std::nullopt;
  }
  return nfc_form;
}

bool is_allowed_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

std::optional<FailureReason> check_segment(std::string_view seg) {
  if (seg.empty() || seg.size() > kMaxSegmentBytes || seg == "." || seg == "..")
    return FailureReason::kTraversal;
  if (seg.find(':') != std::string_view::npos) return FailureReason::kDriveOrUnc;
  if (!std::all_of(seg.begin(), seg.end(), is_allowed_char)) return FailureReason::kTraversal;
  if (is_reserved_name(seg)) return FailureReason::kReservedName;
  if (seg.back() == '.' || seg.back() == ' ') return FailureReason::kTraversal;
  return std::nullopt;
}

} // namespace

bool is_reserved_name(std::string_view segment) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  // Compared in place, without a copy: every reserved name is at most four ASCII letters and
  // digits, so a longer piece is none of them.
  std::string_view trimmed = segment;
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' '))
    trimmed.remove_suffix(1);
  const std::string_view stem = trimmed.substr(0, trimmed.find('.'));
  auto reserved = [](std::string_view s) {
    if (s.size() > 4) return false;
    char lower[4] = {};
    for (std::size_t i = 0; i < s.size(); ++i) lower[i] = ascii::lower(s[i]);
    const std::string_view folded(lower, s.size());
    return std::find(kReserved.begin(), kReserved.end(), folded) != kReserved.end();
  };
  return reserved(trimmed) || reserved(stem);
}

tl::expected<std::string, ConfinementError> normalize_segments(std::string_view text) {
  // The length is checked before any work it bounds. NFC shortens a text by less than a factor
  // of four in bytes (the most is 3.5: U+1FBE, U+0341 and U+0308, seven bytes, compose into the
  // two of U+0390; KELVIN SIGN gives "K", three to one), so a text of more than four times the
  // cap can never give a form within it and is refused at once, as the cap would refuse it.
  // Texts within that bound are measured exactly on their NFC form below.
  if (text.size() > kMaxRawPathBytes) return refuse(FailureReason::kTraversal);
  if (!unicode::is_valid_utf8(text)) return refuse(FailureReason::kTraversal);
  std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty() || trimmed == ".") return refuse(FailureReason::kTraversal);
  // Every later step works on the text as received, not on the trimmed copy.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
      })) {
    return refuse(FailureReason::kNullByte);
  }
  if (has_percent_escape(text)) return refuse(FailureReason::kDoubleEncode);
  std::optional<std::string> nfc = nfc_without_folds(text);
  if (!nfc) return refuse(FailureReason::kNfkcFold);
  const std::string& form = *nfc;
  if (form.find('\\') != std::string::npos) return refuse(FailureReason::kBackslash);
  bool drive = form.size() >= 2 &&
               ((form[0] >= 'A' && form[0] <= 'Z') || (form[0] >= 'a' && form[0] <= 'z')) &&
               form[1] == ':';
  if (drive || form.starts_with("//")) return refuse(FailureReason::kDriveOrUnc);
  if (form.starts_with('/')) return refuse(FailureReason::kAbsolutePath);
  std::size_t pos = 0;
  while (true) {
    std::size_t end = form.find('/', pos);
    std::string_view seg = std::string_view(form).substr(
        pos, end == std::string::npos ? std::string::npos : end - pos);
    if (auto bad = check_segment(seg)) return refuse(*bad);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (form.size() > kMaxPathBytes) return refuse(FailureReason::kTraversal);
  return *nfc;
}

} // namespace lm::path
