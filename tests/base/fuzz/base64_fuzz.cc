// Fuzzes the strict base64 decoder in both forms: a plain reference decoder written from the
// rules must agree on accept or refuse and on the bytes, every accepted text must be exactly the
// encoding of its bytes, and every byte string must survive encode then decode. Beside the raw
// input, valid encodings with one character changed or cut short are checked.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

namespace {

using lm::Base64Form;

void check(bool condition) {
  if (!condition) std::abort();
}

// The rules, one at a time, with no attempt at speed or constant time.
std::optional<std::vector<std::uint8_t>> reference_decode(std::string_view text, Base64Form form) {
  const std::string alphabet =
      std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
      (form == Base64Form::kUrlUnpadded ? "-_" : "+/");
  std::string_view body = text;
  if (form == Base64Form::kStandardPadded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < body.size() && body[body.size() - 1 - pad] == '=') ++pad;
    body = body.substr(0, body.size() - pad);
    if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::vector<int> values;
  for (char c : body) {
    const std::size_t at = alphabet.find(c);
    if (c == '\0' || at == std::string::npos) return std::nullopt;
    values.push_back(static_cast<int>(at));
  }
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4) {
    const int v = values[i] << 18 | values[i + 1] << 12 | values[i + 2] << 6 | values[i + 3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  const std::size_t rest = values.size() - i;
  if (rest == 1) return std::nullopt;
  if (rest == 2) {
    if ((values[i + 1] & 15) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(values[i] << 2 | values[i + 1] >> 4));
  }
  if (rest == 3) {
    if ((values[i + 2] & 3) != 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(values[i] << 2 | values[i + 1] >> 4));
    out.push_back(static_cast<std::uint8_t>((values[i + 1] & 15) << 4 | values[i + 2] >> 2));
  }
  return out;
}

void differential(std::string_view text, Base64Form form) {
  auto got = lm::base64_decode(text, form);
  auto want = reference_decode(text, form);
  check(got.has_value() == want.has_value());
  auto secret = lm::base64_decode_secret(text, form);
  check(secret.has_value() == got.has_value());
  if (!got) {
    check(got.error().code == lm::ErrorCode::kInvalidArgument && !got.error().message.empty());
    check(secret.error() == got.error());
    return;
  }
  check(*got == *want);
  check(secret->size() == got->size() &&
        std::equal(got->begin(), got->end(), secret->bytes().begin()));
  check(lm::base64_encode(*got, form) == text); // the one encoding of those bytes
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  differential(input, Base64Form::kStandardPadded);
  differential(input, Base64Form::kUrlUnpadded);
  // Any bytes round-trip, and their encoding has the announced size.
  const std::span<const std::uint8_t> bytes(data, size);
  for (Base64Form form : {Base64Form::kStandardPadded, Base64Form::kUrlUnpadded}) {
    const std::string text = lm::base64_encode(bytes, form);
    check(text.size() == lm::base64_encoded_size(size, form));
    auto back = lm::base64_decode(text, form);
    check(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  }
  // Near-valid texts: the encoding of the tail with one character replaced or the text cut,
  // where padding, length and spare-bit faults live.
  if (size >= 3) {
    for (Base64Form form : {Base64Form::kStandardPadded, Base64Form::kUrlUnpadded}) {
      std::string text = lm::base64_encode(bytes.subspan(3), form);
      if (text.empty()) continue;
      text[data[0] % text.size()] = static_cast<char>(data[1]);
      differential(text, form);
      differential(std::string_view(text).substr(0, data[2] % (text.size() + 1)), form);
    }
  }
  return 0;
}
