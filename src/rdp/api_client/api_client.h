// The client of the platform's remote-desktop REST API: one per command call, holding the base
// URL of the build's environment and the page's bearer token. Blocking; runs on the calling
// (worker) thread. Every failure is a SessionError: Api (a composed text) or ApiReply (the
// platform's own error).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "src/rdp/api_client/reply_rules.h"
#include "src/rdp/api_client/request_bodies.h"

namespace lm::rdp::api {

inline constexpr std::string_view kUserAgent = "loamstead-rdp-session/0.1.0";
inline constexpr long kRequestTimeoutMs = 30'000; // from sending until the body has been read

class ApiClient {
public:
  // `base_url` loses every trailing "/". `timeout_ms` bounds the whole request. Servers are
  // verified against the roots built into the program only, plus the PEM certificates of
  // `extra_trust_anchors_pem`, which only tests against a test CA set.
  ApiClient(std::string base_url, std::string auth_token, long timeout_ms = kRequestTimeoutMs,
            std::string_view extra_trust_anchors_pem = {});

  // POST /v1/rdp/devices.
  [[nodiscard]] ApiResult<rdp_session::RegisterResult>
  register_device(const RegisterDeviceRequest& request) const;
  // GET /v1/rdp/devices plus the filter's query; the devices in reply order.
  [[nodiscard]] ApiResult<std::vector<rdp_session::DeviceInfo>>
  list_devices(const ListDevicesFilter& filter) const;
  // POST /v1/rdp/devices/{host}/trust; the reply's data.
  [[nodiscard]] ApiResult<json::Value> trust_device(std::string_view host_device_id,
                                                    const TrustDeviceRequest& request) const;
  // DELETE /v1/rdp/devices/{host}/trust with a JSON body; the reply's data.
  [[nodiscard]] ApiResult<json::Value> untrust_device(std::string_view host_device_id,
                                                      const ViewerDeviceRequest& request) const;
  // DELETE /v1/rdp/sessions/{id} with a JSON body; the reply's data.
  [[nodiscard]] ApiResult<json::Value> end_session(std::string_view session_id,
                                                   const EndSessionRequest& request) const;

  const std::string& base_url() const { return base_url_; }

private:
  // Sends one request and reads the reply under the cap. `label` is "POST /path" (or the full
  // URL for GET) and prefixes a send failure.
  [[nodiscard]] ApiResult<ReceivedReply> send(std::string_view method, const std::string& url,
                                              std::string_view label,
                                              const std::string* body) const;

  std::string base_url_;
  Secret auth_token_;
  long timeout_ms_;
  std::string trust_anchors_pem_; // the built-in roots, then any extra anchors
};

// The client for the deployment environment named `environment_name` (the program's, as
// AppHandle::environment gives it; an unknown name means production), the token and the
// 30-second time-out. Never fails.
ApiClient build_api_client(std::string auth_token, std::string_view environment_name);

} // namespace lm::rdp::api
