#include "loamstead-rdp-crypto/identity/bundle_json.h"

#include <charconv>

#include <fmt/format.h>

#include "loamstead-rdp-crypto/record_forms.h"

namespace lm::rdp_crypto {

void write_json_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('[');
  char digits[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), bytes[i]);
    out.append(digits, end);
  }
  out.push_back(']');
}

void write_json_text(std::string& out, std::string_view text) {
  // Escaped in place rather than through a JSON value: the persisted identity passes its secret
  // texts through here, and a temporary copy would escape the wiping.
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {
void write_u64(std::string& out, std::uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v);
  out.append(digits, end);
}
}  // namespace

void identity_bundle_to_json(std::string& out, const IdentityBundle& b) {
  out += "{\"version\":";
  write_u64(out, b.version);
  out += ",\"kem_alg_id\":";
  write_json_text(out, b.kem_alg_id);
  out += ",\"sig_alg_id\":";
  write_json_text(out, b.sig_alg_id);
  out += ",\"public_key_kem\":";
  write_json_bytes(out, b.public_key_kem);
  out += ",\"public_key_sig\":";
  write_json_bytes(out, b.public_key_sig);
  out += ",\"valid_from\":";
  write_u64(out, b.valid_from);
  out += ",\"valid_until\":";
  write_u64(out, b.valid_until);
  out += ",\"signature_by_previous\":";
  if (b.signature_by_previous) {
    write_json_bytes(out, *b.signature_by_previous);
  } else {
    out += "null";
  }
  out.push_back('}');
}

namespace {
void member_head(std::string& out, std::string_view name, bool first) {
  if (!first) out.push_back(',');
  write_json_text(out, name);
  out.push_back(':');
}
}  // namespace

void bundle_list_to_json(std::string& out, std::string_view name, std::span<const IdentityBundle> bundles,
                         bool first) {
  member_head(out, name, first);
  out.push_back('[');
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    if (i != 0) out.push_back(',');
    identity_bundle_to_json(out, bundles[i]);
  }
  out.push_back(']');
}

void bundle_member_to_json(std::string& out, std::string_view name, const IdentityBundle& bundle, bool first) {
  member_head(out, name, first);
  identity_bundle_to_json(out, bundle);
}

Result<std::vector<std::uint8_t>> read_json_bytes(const json::Value& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  if (!value.is_array()) {
    return fail(ErrorCode::kInvalidArgument, "invalid type: ", json::describe(value), ", expected byte array");
  }
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
      continue;
    }
    if (element.is_number_integer() || element.is_number_unsigned()) {
      return fail(ErrorCode::kInvalidArgument, "invalid value: ", json::describe(element), ", expected u8");
    }
    return fail(ErrorCode::kInvalidArgument, "invalid type: ", json::describe(element), ", expected u8");
  }
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>> read_json_optional_bytes(const json::Value& value) {
  if (value.is_null()) return std::optional<std::vector<std::uint8_t>>{};
  LM_TRY_ASSIGN(auto bytes, read_json_bytes(value));
  return std::optional<std::vector<std::uint8_t>>{std::move(bytes)};
}

Result<IdentityBundle> identity_bundle_from_json(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"version",        "kem_alg_id",  "sig_alg_id",
                                                 "public_key_kem", "public_key_sig", "valid_from",
                                                 "valid_until",    "signature_by_previous"};
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct IdentityBundle", kFields));
  IdentityBundle b;
  LM_TRY_ASSIGN(b.version, f.required(0, json::read_u32));
  LM_TRY_ASSIGN(b.kem_alg_id, f.required(1, json::read_text));
  LM_TRY_ASSIGN(b.sig_alg_id, f.required(2, json::read_text));
  LM_TRY_ASSIGN(b.public_key_kem, f.required(3, read_json_bytes));
  LM_TRY_ASSIGN(b.public_key_sig, f.required(4, read_json_bytes));
  LM_TRY_ASSIGN(b.valid_from, f.required(5, json::read_u64));
  LM_TRY_ASSIGN(b.valid_until, f.required(6, json::read_u64));
  LM_TRY_ASSIGN(b.signature_by_previous, f.required(7, read_json_optional_bytes));
  return b;
}

Result<std::vector<IdentityBundle>> bundle_list_from_json(const json::Value& value) {
  return json::read_list(value, identity_bundle_from_json);
}

}  // namespace lm::rdp_crypto
