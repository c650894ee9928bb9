// Deployment environments and their endpoints. The build's environment name is fixed at build
// time; every user parses that same name with parse_environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lm::core {

enum class DeployEnvironment { kDev, kStaging, kPreprod, kProd, kLocal };

// Trims Unicode White_Space at both ends, lower-cases ASCII A-Z only, and matches the accepted
// names ("dev"/"development", "staging", "preprod"/"preproduction", "prod"/"production",
// "local"). Anything else, the empty name included, is nullopt. Pure; any thread.
std::optional<DeployEnvironment> parse_environment(std::string_view name);

// The API base URL of the environment (nullopt is production): scheme, "://", host and, for
// local, ":8787"; no trailing slash.
std::string api_base_url(std::optional<DeployEnvironment> env);

// One row of the endpoint table (nullopt selects the production values with "production").
struct EnvironmentEndpoints {
  std::string api_base_url;
  std::string web_app_url;
  std::string environment; // the canonical name, not the parsed text
  std::string google_client_id;
};
EnvironmentEndpoints endpoints_for(std::optional<DeployEnvironment> env);

} // namespace lm::core
