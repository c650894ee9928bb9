#include "base/base64.h"

#include <array>

namespace lm {
namespace {

// Masks without branches: 0xFF when the relation holds, else 0 (arguments 0..255).
constexpr unsigned lt(unsigned a, unsigned b) {
  return ((a - b) >> 8) & 0xFFU;
}
constexpr unsigned eq(unsigned a, unsigned b) {
  return ~(lt(a, b) | lt(b, a)) & 0xFFU;
}
constexpr unsigned in_range(unsigned c, unsigned lo, unsigned hi) {
  return ~(lt(c, lo) | lt(hi, c)) & 0xFFU;
}

struct Symbols {
  unsigned s62;
  unsigned s63;
};

constexpr Symbols symbols(Base64Form form) {
  return form == Base64Form::kUrlUnpadded ? Symbols{'-', '_'} : Symbols{'+', '/'};
}

constexpr char to_char(unsigned v, Symbols s) {
  return static_cast<char>((lt(v, 26) & (v + 'A')) | (in_range(v, 26, 51) & (v + ('a' - 26))) |
                           (in_range(v, 52, 61) & (v + ('0' - 52))) | (eq(v, 62) & s.s62) |
                           (eq(v, 63) & s.s63));
}

// The character's value in the low 6 bits; bit 8 set when it is not in the alphabet.
constexpr unsigned from_char(unsigned char byte, Symbols s) {
  const unsigned c = byte;
  const unsigned upper = in_range(c, 'A', 'Z');
  const unsigned lower = in_range(c, 'a', 'z');
  const unsigned digit = in_range(c, '0', '9');
  const unsigned m62 = eq(c, s.s62);
  const unsigned m63 = eq(c, s.s63);
  const unsigned value = (upper & (c - 'A')) | (lower & (c - ('a' - 26))) |
                         (digit & (c + 52 - '0')) | (m62 & 62) | (m63 & 63);
  const unsigned valid = upper | lower | digit | m62 | m63;
  return (value & 63U) | ((~valid & 1U) << 8);
}

static_assert(to_char(0, {'+', '/'}) == 'A' && to_char(25, {'+', '/'}) == 'Z' &&
              to_char(26, {'+', '/'}) == 'a' && to_char(51, {'+', '/'}) == 'z' &&
              to_char(52, {'+', '/'}) == '0' && to_char(61, {'+', '/'}) == '9' &&
              to_char(62, {'+', '/'}) == '+' && to_char(63, {'-', '_'}) == '_');
static_assert(from_char('A', {'+', '/'}) == 0 && from_char('z', {'+', '/'}) == 51 &&
              from_char('9', {'+', '/'}) == 61 && from_char('/', {'+', '/'}) == 63 &&
              from_char('-', {'-', '_'}) == 62 && from_char('-', {'+', '/'}) >= 256 &&
              from_char(0xC3, {'+', '/'}) >= 256 && from_char(0x80 + 'A', {'+', '/'}) >= 256 &&
              from_char('=', {'+', '/'}) >= 256);

bool in_alphabet(unsigned char c, Base64Form form) {
  return from_char(c, symbols(form)) < 256;
}

// The 64 digits of a form in one aligned 64-byte block: every look-up touches the same cache
// line, whatever the (possibly secret) value.
struct alignas(64) EncodeTable {
  char digits[64];
  const char* data() const { return digits; }
};

constexpr EncodeTable make_encode_table(Symbols s) {
  EncodeTable t{};
  for (unsigned v = 0; v < 64; ++v) t.digits[v] = to_char(v, s);
  return t;
}

const EncodeTable& encode_table(Base64Form form) {
  static constexpr EncodeTable kStandard = make_encode_table({'+', '/'});
  static constexpr EncodeTable kUrl = make_encode_table({'-', '_'});
  return form == Base64Form::kUrlUnpadded ? kUrl : kStandard;
}

// from_char of every byte, for public texts.
using DecodeTable = std::array<std::uint16_t, 256>;

constexpr DecodeTable make_decode_table(Symbols s) {
  DecodeTable t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = static_cast<std::uint16_t>(from_char(static_cast<unsigned char>(c), s));
  return t;
}

const DecodeTable& decode_table(Base64Form form) {
  static constexpr DecodeTable kStandard = make_decode_table({'+', '/'});
  static constexpr DecodeTable kUrl = make_decode_table({'-', '_'});
  return form == Base64Form::kUrlUnpadded ? kUrl : kStandard;
}

Error invalid(std::string message) {
  return {ErrorCode::kInvalidArgument, std::move(message)};
}

// Why a refused text is not strict base64 of the form: found by a plain scan, only on failure.
Error refusal(std::string_view text, Base64Form form) {
  const bool url = form == Base64Form::kUrlUnpadded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (url) return invalid("padding (\"=\") at offset " + std::to_string(i) + " is not allowed");
      continue;
    }
    if (!in_alphabet(c, form)) {
      return invalid("character at offset " + std::to_string(i) + " is not in the " +
                     (url ? "URL-safe" : "standard") + " base64 alphabet");
    }
  }
  if (url) {
    if (text.size() % 4 == 1) {
      return invalid("invalid length " + std::to_string(text.size()) +
                     " (a single character left over)");
    }
  } else {
    const std::size_t first_pad = text.find('=');
    if (first_pad != std::string_view::npos &&
        (text.find_first_not_of('=', first_pad) != std::string_view::npos ||
         text.size() - first_pad > 2)) {
      return invalid("padding (\"=\") at offset " + std::to_string(first_pad) + " is misplaced");
    }
    if (text.size() % 4 != 0) {
      return invalid("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
    }
  }
  return invalid("non-zero trailing bits in the last character");
}

} // namespace

std::size_t base64_encoded_size(std::size_t bytes, Base64Form form) {
  if (form == Base64Form::kStandardPadded) return (bytes + 2) / 3 * 4;
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

void base64_encode_append(std::string& out, std::span<const std::uint8_t> bytes, Base64Form form) {
  const char* digits = encode_table(form).data();
  std::size_t at = out.size();
  out.resize(at + base64_encoded_size(bytes.size(), form));
  char* p = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    p[0] = digits[v >> 18];
    p[1] = digits[(v >> 12) & 63];
    p[2] = digits[(v >> 6) & 63];
    p[3] = digits[v & 63];
    p += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const unsigned v = (unsigned{bytes[i]} << 16) | (rest == 2 ? unsigned{bytes[i + 1]} << 8 : 0U);
  *p++ = digits[v >> 18];
  *p++ = digits[(v >> 12) & 63];
  if (rest == 2) *p++ = digits[(v >> 6) & 63];
  if (form == Base64Form::kStandardPadded) {
    *p++ = '=';
    if (rest == 1) *p++ = '=';
  }
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  std::string out;
  base64_encode_append(out, bytes, form);
  return out;
}

namespace {

// Decodes the characters before the padding in groups of four. kConstantTime maps each character
// by arithmetic (for secret texts); otherwise by a 256-entry table. Both give the same values.
template <bool kConstantTime>
[[nodiscard]] Result<std::size_t> decode_body(std::string_view text, std::size_t data,
                                              Base64Form form, std::uint8_t* out) {
  const Symbols s = symbols(form);
  const auto& table = decode_table(form);
  auto value = [&](char c) -> unsigned {
    const auto byte = static_cast<unsigned char>(c);
    if constexpr (kConstantTime) {
      return from_char(byte, s);
    } else {
      return table[byte];
    }
  };
  unsigned bad = 0;
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 4 <= data; i += 4) {
    const unsigned a = value(text[i]);
    const unsigned b = value(text[i + 1]);
    const unsigned c = value(text[i + 2]);
    const unsigned d = value(text[i + 3]);
    bad |= a | b | c | d;
    const unsigned w = ((a & 63) << 18) | ((b & 63) << 12) | ((c & 63) << 6) | (d & 63);
    out[n] = static_cast<std::uint8_t>(w >> 16);
    out[n + 1] = static_cast<std::uint8_t>(w >> 8);
    out[n + 2] = static_cast<std::uint8_t>(w);
    n += 3;
  }
  // The last 2 or 3 characters (1 is refused by the length rules before this).
  const std::size_t rest = data - i;
  if (rest >= 2) {
    const unsigned a = value(text[i]);
    const unsigned b = value(text[i + 1]);
    const unsigned c = rest == 3 ? value(text[i + 2]) : 0U;
    bad |= a | b | c;
    const unsigned w = ((a & 63) << 18) | ((b & 63) << 12) | ((c & 63) << 6);
    out[n++] = static_cast<std::uint8_t>(w >> 16);
    if (rest == 3) out[n++] = static_cast<std::uint8_t>(w >> 8);
    // The spare bits: 4 of the second character, or 2 of the third.
    bad |= rest == 2 ? (b & 15) << 8 : (c & 3) << 8;
  }
  if ((bad >> 8) != 0) return tl::unexpected(refusal(text, form));
  return n;
}

template <bool kConstantTime>
[[nodiscard]] Result<std::size_t> decode(std::string_view text, Base64Form form,
                                         std::span<std::uint8_t> out) {
  if (out.size() < base64_decoded_capacity(text.size())) {
    return fail(ErrorCode::kInternal, "base64 decode: output buffer too small");
  }
  // The shape checks look only at the length and the padding, which follow from the length of
  // the bytes, not from their values.
  std::size_t data = text.size();
  if (form == Base64Form::kStandardPadded) {
    if (text.size() % 4 != 0) return tl::unexpected(refusal(text, form));
    if (data > 0 && text[data - 1] == '=') --data;
    if (data > 0 && text[data - 1] == '=') --data;
  } else if (text.size() % 4 == 1) {
    return tl::unexpected(refusal(text, form));
  }
  return decode_body<kConstantTime>(text, data, form, out.data());
}

} // namespace

Result<std::size_t> base64_decode_into(std::string_view text, Base64Form form,
                                       std::span<std::uint8_t> out) {
  return decode<false>(text, form, out);
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Form form) {
  std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
  LM_TRY_ASSIGN(std::size_t length, base64_decode_into(text, form, out));
  out.resize(length);
  return out;
}

Result<Secret> base64_decode_secret(std::string_view text, Base64Form form) {
  Secret out;
  std::string& buffer = out.mutable_value();
  buffer.resize(base64_decoded_capacity(text.size()));
  // On a failure `out` goes out of scope and wipes whatever was written.
  LM_TRY_ASSIGN(
      std::size_t length,
      decode<true>(text, form, {reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()}));
  // Wipe the spare tail before shrinking; the Secret wipes its whole buffer when it goes.
  wipe(buffer.data() + length, buffer.size() - length);
  buffer.resize(length);
  return out;
}

Result<std::string> base64_decode_string(std::string_view text, Base64Form form) {
  std::string out(base64_decoded_capacity(text.size()), '\0');
  LM_TRY_ASSIGN(
      std::size_t length,
      base64_decode_into(text, form, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  out.resize(length);
  return out;
}

} // namespace lm
