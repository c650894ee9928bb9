#include "loamstead-rdp-session/identity/internal/base64.h"

#include <sodium.h>

namespace lm::rdp_session::internal {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');  // includes the terminating NUL that libsodium writes
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);
  return out;
}

Result<Secret> base64_decode(std::string_view text) {
  Secret out;
  std::string& buf = out.mutable_value();
  buf.resize(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), text.data(), text.size(),
                             nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  // A decode that stops early (end short of the text) met a character outside the alphabet.
  if (rc != 0 || end != text.data() + text.size()) {
    return fail(ErrorCode::kInvalidArgument, "invalid base64 text");
  }
  lm::wipe(buf.data() + len, buf.size() - len);
  buf.resize(len);
  return out;
}

}  // namespace lm::rdp_session::internal
