#include "loamstead-rdp-session/identity/persisted_identity.h"

#include "base/base64.h"
#include "base/json/writer.h"
#include "loamstead-rdp-crypto/identity/bundle_json.h"
#include "loamstead-rdp-crypto/record_forms.h"
#include "loamstead-rdp-session/identity/pubkey_hash.h"

namespace lm::rdp_session {

using rdp_crypto::IdentityBundle;

PersistedIdentity::~PersistedIdentity() {
  lm::wipe(kem_sk_b64);
  lm::wipe(sig_sk_b64);
}

SessionResult<RotationHistoryEntry> rotation_entry_from_bundle(const IdentityBundle& bundle,
                                                               std::uint32_t chain_index) {
  auto hash = bundle_pubkey_hash_hex(bundle);
  LM_TRY(hash);
  return RotationHistoryEntry{chain_index, std::move(*hash), bundle.valid_from, bundle.valid_until,
                              bundle.public_key_sig};
}

std::vector<RotationHistoryEntry> build_rotation_history(std::span<const IdentityBundle> chain) {
  std::vector<RotationHistoryEntry> out;
  std::uint32_t index = 0;
  for (const auto& bundle : chain) {
    if (auto entry = rotation_entry_from_bundle(bundle, index)) out.push_back(std::move(*entry));
    ++index;
  }
  return out;
}

PersistedIdentity to_persisted_identity(const IdentityBundle& bundle,
                                        std::span<const IdentityBundle> chain,
                                        const rdp_crypto::HybridKemSecret& kem_secret,
                                        const rdp_crypto::HybridSigSecret& sig_secret) {
  PersistedIdentity out;
  auto kem_blob = rdp_crypto::kem_secret_to_blob(kem_secret);
  auto sig_blob = rdp_crypto::sig_secret_to_blob(sig_secret);
  out.kem_sk_b64 = base64_encode(kem_blob, Base64Form::kStandardPadded);
  out.sig_sk_b64 = base64_encode(sig_blob, Base64Form::kStandardPadded);
  lm::wipe(kem_blob.data(), kem_blob.capacity());
  lm::wipe(sig_blob.data(), sig_blob.capacity());
  out.rotation_history = build_rotation_history(chain);
  out.bundle = bundle;
  out.chain.assign(chain.begin(), chain.end());
  out.v = kPersistedIdentityVersion;
  return out;
}

namespace {

std::size_t estimated_size(const PersistedIdentity& id) {
  // About four characters per key byte, once in the bundle, once per chain element and once per
  // history entry; reserving up front keeps the secret texts out of reallocated, unwiped buffers.
  auto bundle_size = [](const IdentityBundle& b) {
    return 256 + 4 * (b.public_key_kem.size() + b.public_key_sig.size()) + b.kem_alg_id.size() * 6 +
           b.sig_alg_id.size() * 6 +
           (b.signature_by_previous ? 4 * b.signature_by_previous->size() : 0);
  };
  std::size_t n = 512 + bundle_size(id.bundle) + 6 * (id.kem_sk_b64.size() + id.sig_sk_b64.size());
  for (const auto& b : id.chain) n += bundle_size(b);
  for (const auto& e : id.rotation_history)
    n += 160 + 6 * e.hash_hex.size() + 4 * e.public_key_sig.size();
  return n;
}

} // namespace

Secret persisted_identity_to_json(const PersistedIdentity& id) {
  Secret text;
  std::string& out = text.mutable_value();
  out.reserve(estimated_size(id));
  // The writer appends to the reserved text itself: the secret texts are escaped in place, never
  // through a temporary copy that would escape the wiping.
  json::Writer w(out);
  w.open_object();
  w.field("v", id.v);
  w.key("bundle");
  rdp_crypto::write_json(w, id.bundle);
  w.key("chain");
  rdp_crypto::write_json(w, std::span<const IdentityBundle>(id.chain));
  w.field("kem_sk_b64", id.kem_sk_b64);
  w.field("sig_sk_b64", id.sig_sk_b64);
  w.key("rotation_history").open_array();
  for (const auto& e : id.rotation_history) {
    w.open_object();
    w.field("chain_index", e.chain_index);
    w.field("hash_hex", e.hash_hex);
    w.field("valid_from", e.valid_from);
    w.field("valid_until", e.valid_until);
    w.key("public_key_sig");
    rdp_crypto::write_json_bytes(w, e.public_key_sig);
    w.close_object();
  }
  w.close_array();
  w.close_object();
  return text;
}

namespace {

constexpr json::RecordTable kRotationHistoryEntry{
    "struct RotationHistoryEntry",
    json::required("chain_index", &RotationHistoryEntry::chain_index, json::read_u32),
    json::required("hash_hex", &RotationHistoryEntry::hash_hex, json::read_text),
    json::required("valid_from", &RotationHistoryEntry::valid_from, json::read_u64),
    json::required("valid_until", &RotationHistoryEntry::valid_until, json::read_u64),
    json::required("public_key_sig", &RotationHistoryEntry::public_key_sig,
                   rdp_crypto::read_json_bytes),
};

[[nodiscard]] Result<RotationHistoryEntry> read_entry(const json::Value& value) {
  return rdp_crypto::read_record(value, kRotationHistoryEntry);
}

[[nodiscard]] Result<std::vector<RotationHistoryEntry>> read_history(const json::Value& value) {
  return json::read_list(value, read_entry);
}

constexpr json::RecordTable kPersistedIdentity{
    "struct PersistedIdentity",
    // A record starts at the version new ones are written with (kPersistedIdentityVersion); a
    // file from before `v` was written is version 1.
    json::defaulted("v", &PersistedIdentity::v, json::read_u32, 1),
    json::required("bundle", &PersistedIdentity::bundle, rdp_crypto::identity_bundle_from_json),
    json::required("chain", &PersistedIdentity::chain, rdp_crypto::bundle_list_from_json),
    json::defaulted("kem_sk_b64", &PersistedIdentity::kem_sk_b64, json::read_text),
    json::defaulted("sig_sk_b64", &PersistedIdentity::sig_sk_b64, json::read_text),
    json::defaulted("rotation_history", &PersistedIdentity::rotation_history, read_history),
};

// The secret texts are the fields at these two positions, in the table and in the array form.
constexpr std::size_t kKemSecret = 3;
constexpr std::size_t kSigSecret = 4;
static_assert(kPersistedIdentity.names()[kKemSecret] == "kem_sk_b64" &&
              kPersistedIdentity.names()[kSigSecret] == "sig_sk_b64");

[[nodiscard]] Result<PersistedIdentity> read_record(const json::Value& value) {
  // The array form needs at least v, bundle and chain. The length error gives the position of
  // the first required field that is missing: `v` has a default, so an empty array stops before
  // `bundle`, at 1, as an array of one value does.
  if (value.is_array() && value.empty()) {
    return fail(ErrorCode::kInvalidArgument,
                "invalid length 1, expected struct PersistedIdentity with 6 elements");
  }
  return rdp_crypto::read_record(value, kPersistedIdentity, 3);
}

// The parsed document holds its own copies of the secret texts; they go before the document does.
void wipe_secret_members(json::Value& doc) {
  auto wipe_string = [](json::Value& v) {
    if (v.is_string()) lm::wipe(v.get_ref<std::string&>());
  };
  constexpr auto kNames = kPersistedIdentity.names();
  if (doc.is_object()) {
    for (const auto& [key, member] : doc.items()) {
      if (key == kNames[kKemSecret] || key == kNames[kSigSecret]) wipe_string(member);
    }
  } else if (doc.is_array()) {
    for (std::size_t i : {kKemSecret, kSigSecret}) {
      if (i < doc.size()) wipe_string(doc[i]);
    }
  }
}

} // namespace

Result<PersistedIdentity> persisted_identity_from_json_text(std::string_view text) {
  LM_TRY_ASSIGN(json::Value doc, json::parse_strict(text));
  auto record = read_record(doc);
  wipe_secret_members(doc);
  return record;
}

Result<PersistedIdentity> persisted_identity_from_json_bytes(std::span<const std::uint8_t> bytes) {
  return persisted_identity_from_json_text(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace lm::rdp_session
