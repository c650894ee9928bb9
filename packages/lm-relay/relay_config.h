// What one relay worker runs with: the API base, the user's access token, this device's id, the
// reconnect switch and the stop flag shared with the commands that started it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/secret.h"

namespace lm::relay {

// Owned by the worker thread for its whole life; move-only (the token wipes itself).
struct RelayConfig {
  std::string base_url;  // API base URL of the deployment environment
  Secret auth_token;     // exactly as the page passed it; the bearer of every ticket request
  std::string device_id; // trimmed
  bool auto_reconnect = true;
  // Only ever set to true, by the side that started the worker; the worker only reads it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

} // namespace lm::relay
