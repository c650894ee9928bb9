// The page record of a device, returned by registration and by the device list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "loamstead-rdp-session/api_client/records.h"

namespace lm::rdp {

// NOLINTNEXTLINE(bugprone-exception-escape): json::Value's destructor allocates; ours never throw.
struct DeviceSummary {
  std::string id;
  std::string device_name;
  std::string os_family;
  std::optional<std::string> last_seen_at;
  json::Value capabilities; // null when the platform gave none
  std::string pq_identity_pubkey_hash;
  bool is_active = true;

  // Keeps id, device_name, os_family, last_seen_at, capabilities, pq_identity_pubkey_hash and
  // is_active; drops user_id, org_id, os_version and app_version.
  static DeviceSummary from_device_info(rdp_session::DeviceInfo info);
};

// One compact object, members in declared order; capabilities with its keys in byte order.
void write_json(json::Writer& w, const DeviceSummary& summary);
std::string write_device_summary(const DeviceSummary& summary);
// A JSON array of the summaries.
std::string write_device_summary_list(const std::vector<DeviceSummary>& summaries);

} // namespace lm::rdp
