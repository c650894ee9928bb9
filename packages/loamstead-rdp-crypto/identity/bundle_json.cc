#include "loamstead-rdp-crypto/identity/bundle_json.h"

#include <fmt/format.h>

#include "loamstead-rdp-crypto/record_forms.h"

namespace lm::rdp_crypto {

void write_json_bytes(json::Writer& w, std::span<const std::uint8_t> bytes) {
  w.open_array();
  for (std::uint8_t b : bytes) w.value(b);
  w.close_array();
}

void write_json(json::Writer& w, const IdentityBundle& b) {
  w.open_object();
  w.field("version", b.version);
  w.field("kem_alg_id", b.kem_alg_id);
  w.field("sig_alg_id", b.sig_alg_id);
  w.key("public_key_kem");
  write_json_bytes(w, b.public_key_kem);
  w.key("public_key_sig");
  write_json_bytes(w, b.public_key_sig);
  w.field("valid_from", b.valid_from);
  w.field("valid_until", b.valid_until);
  w.key("signature_by_previous");
  if (b.signature_by_previous) {
    write_json_bytes(w, *b.signature_by_previous);
  } else {
    w.null();
  }
  w.close_object();
}

void write_json(json::Writer& w, std::span<const IdentityBundle> bundles) {
  w.open_array();
  for (const auto& b : bundles) write_json(w, b);
  w.close_array();
}

void identity_bundle_to_json(std::string& out, const IdentityBundle& bundle) {
  json::Writer w(out);
  write_json(w, bundle);
}

Result<std::vector<std::uint8_t>> read_json_bytes(const json::Value& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  if (!value.is_array()) {
    return fail(ErrorCode::kInvalidArgument, "invalid type: ", json::describe(value),
                ", expected byte array");
  }
  std::vector<std::uint8_t> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
      continue;
    }
    if (element.is_number_integer() || element.is_number_unsigned()) {
      return fail(ErrorCode::kInvalidArgument, "invalid value: ", json::describe(element),
                  ", expected u8");
    }
    return fail(ErrorCode::kInvalidArgument, "invalid type: ", json::describe(element),
                ", expected u8");
  }
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>>
read_json_optional_bytes(const json::Value& value) {
  if (value.is_null()) return std::optional<std::vector<std::uint8_t>>{};
  LM_TRY_ASSIGN(auto bytes, read_json_bytes(value));
  return std::optional<std::vector<std::uint8_t>>{std::move(bytes)};
}

namespace {

constexpr json::RecordTable kIdentityBundle{
    "struct IdentityBundle",
    json::required("version", &IdentityBundle::version, json::read_u32),
    json::required("kem_alg_id", &IdentityBundle::kem_alg_id, json::read_text),
    json::required("sig_alg_id", &IdentityBundle::sig_alg_id, json::read_text),
    json::required("public_key_kem", &IdentityBundle::public_key_kem, read_json_bytes),
    json::required("public_key_sig", &IdentityBundle::public_key_sig, read_json_bytes),
    json::required("valid_from", &IdentityBundle::valid_from, json::read_u64),
    json::required("valid_until", &IdentityBundle::valid_until, json::read_u64),
    // Present, but null for a bundle without a signature.
    json::required("signature_by_previous", &IdentityBundle::signature_by_previous,
                   read_json_optional_bytes),
};

} // namespace

Result<IdentityBundle> identity_bundle_from_json(const json::Value& value) {
  return read_record(value, kIdentityBundle);
}

Result<std::vector<IdentityBundle>> bundle_list_from_json(const json::Value& value) {
  return json::read_list(value, identity_bundle_from_json);
}

} // namespace lm::rdp_crypto
