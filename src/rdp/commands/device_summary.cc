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

void write_json(json::Writer& w, const DeviceSummary& s) {
  w.open_object();
  w.field("id", s.id);
  w.field("device_name", s.device_name);
  w.field("os_family", s.os_family);
  w.field("last_seen_at", s.last_seen_at);
  // The platform's document, passed on with its keys in byte order.
  w.field("capabilities", json::to_generic(s.capabilities));
  w.field("pq_identity_pubkey_hash", s.pq_identity_pubkey_hash);
  w.field("is_active", s.is_active);
  w.close_object();
}

std::string write_device_summary(const DeviceSummary& s) {
  std::string out;
  json::Writer w(out);
  write_json(w, s);
  return out;
}

std::string write_device_summary_list(const std::vector<DeviceSummary>& summaries) {
  std::string out;
  json::Writer w(out);
  w.open_array();
  for (const DeviceSummary& s : summaries) write_json(w, s);
  w.close_array();
  return out;
}

} // namespace lm::rdp
