#include "src/rdp/commands/device_summary.h"

namespace lm::rdp {

DeviceSummary DeviceSummary::from_device_info(rdp_session::DeviceInfo info) {
  DeviceSummary out;
  out.id = std::move(info.id);
  out.device_name = std::move(info.device_name);
  out.os_family = std::move(info.os_family);
  out.last_seen_at = std::move(info.last_seen_at);
  out.capabilities = std::move(info.capabilities);
  out.pq_identity_pubkey_hash = std::move(info.pq_identity_pubkey_hash);
  out.is_active = info.is_active;
  return out;
}

std::string write_device_summary(const DeviceSummary& s) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":" + json::quote(s.id);
  out += ",\"device_name\":" + json::quote(s.device_name);
  out += ",\"os_family\":" + json::quote(s.os_family);
  out +=
      ",\"last_seen_at\":" + (s.last_seen_at ? json::quote(*s.last_seen_at) : std::string("null"));
  out += ",\"capabilities\":" + json::write(json::to_generic(s.capabilities));
  out += ",\"pq_identity_pubkey_hash\":" + json::quote(s.pq_identity_pubkey_hash);
  out += s.is_active ? ",\"is_active\":true}" : ",\"is_active\":false}";
  return out;
}

std::string write_device_summary_list(const std::vector<DeviceSummary>& summaries) {
  std::string out = "[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i != 0) out += ',';
    out += write_device_summary(summaries[i]);
  }
  out += ']';
  return out;
}

} // namespace lm::rdp
