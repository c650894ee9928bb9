#include "lm-core/environment.h"

#include "base/ascii.h"
#include "base/unicode.h"
#include "lm-core/deploy_settings.h"

namespace lm::core {

std::optional<DeployEnvironment> parse_environment(std::string_view name) {
  std::string_view trimmed = unicode::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > 13) return std::nullopt;
  const std::string lowered = ascii::lowered(trimmed);
  if (lowered == "dev" || lowered == "development") return DeployEnvironment::kDev;
  if (lowered == "staging") return DeployEnvironment::kStaging;
  if (lowered == "preprod" || lowered == "preproduction") return DeployEnvironment::kPreprod;
  if (lowered == "prod" || lowered == "production") return DeployEnvironment::kProd;
  if (lowered == "local") return DeployEnvironment::kLocal;
  return std::nullopt;
}

EnvironmentEndpoints endpoints_for(std::optional<DeployEnvironment> env) {
  using namespace settings;
  auto https = [](std::string_view host) { return std::string("https://").append(host); };
  switch (env.value_or(DeployEnvironment::kProd)) {
  case DeployEnvironment::kDev:
    return {https(kApiHostDev), https(kWebHostDev), "development", std::string(kGoogleClientIdDev)};
  case DeployEnvironment::kStaging:
    return {https(kApiHostStaging), https(kWebHostStaging), "staging",
            std::string(kGoogleClientIdDefault)};
  case DeployEnvironment::kPreprod:
    return {https(kApiHostPreprod), https(kWebHostPreprod), "preprod",
            std::string(kGoogleClientIdDefault)};
  case DeployEnvironment::kProd:
    return {https(kApiHostProd), https(kWebHostProd), "production",
            std::string(kGoogleClientIdDefault)};
  case DeployEnvironment::kLocal:
    return {"http://127.0.0.1:8787", "http://127.0.0.1:5173", "local",
            std::string(kGoogleClientIdDefault)};
  }
  return {https(kApiHostProd), https(kWebHostProd), "production",
          std::string(kGoogleClientIdDefault)};
}

std::string api_base_url(std::optional<DeployEnvironment> env) {
  return endpoints_for(env).api_base_url;
}

} // namespace lm::core
