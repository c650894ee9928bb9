// ASCII steps shared by the protocol and text readers: letter case folded without a locale,
// hexadecimal digits and percent escapes. Bytes of 0x80 and above are never changed.
#pragma once

#include <string>
#include <string_view>

namespace lm::ascii {

// 'A'-'Z' as 'a'-'z'; every other byte as it is.
constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_letter(char c) {
  return lower(c) >= 'a' && lower(c) <= 'z';
}

// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) {
  return hex_value(c) >= 0;
}

// A copy with the ASCII letters in lower case.
std::string lowered(std::string_view text);
void lower_in_place(std::string& text);

// Whether `a` and `b` are equal ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, ignoring ASCII letter case.
bool istarts_with(std::string_view text, std::string_view prefix);

// `text` with each "%" and two hexadecimal digits replaced by the byte they name; a "%" not
// followed by two digits stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

} // namespace lm::ascii
