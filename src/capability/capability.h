// The resolved capability of the shell's plugin commands and the checks made against it at every
// "plugin:" call: which window and page may call which command, the opener's URL scope and the
// file-system plugin's path scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"

namespace lm::app {

enum class OriginKind { kLocal, kRemote };

// One admitted way of calling a command.
struct GrantEntry {
  OriginKind origin = OriginKind::kLocal;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope; // a key of command_scopes
};

struct Scope {
  std::vector<json::Generic> allow;
  std::vector<json::Generic> deny;
};

struct ResolvedCapability {
  std::map<std::string, std::vector<GrantEntry>> allowed; // byte order of the key
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool app_command_check = false;
};

// The hosts the opener scope names (build settings).
struct OpenerHosts {
  std::string web_prod, web_dev, web_staging, web_preprod, google_accounts;
};
OpenerHosts opener_hosts_from_settings();

// Builds the capability: 116 granted keys, one local grant entry each for window "main"; the
// opener URL scope as command scope 1; the file-system path scope (twenty entries) as global
// scope "fs"; nothing denied.
ResolvedCapability build_capability(const OpenerHosts& hosts);

// The program's capability (the build's hosts), built once on first use and shared read-only
// by the command authority and the plugins that consult their scopes.
std::shared_ptr<const ResolvedCapability> app_capability();

// Who is calling: the window's and web view's labels and whether the page is one the
// application serves itself.
struct CallOrigin {
  std::string_view window_label;
  std::string_view webview_label;
  bool local_page = false;
};

// The grant entry admitting a "plugin:" call, or kConfinement "Command <key> not allowed by ACL".
[[nodiscard]] Result<const GrantEntry*> admit_plugin_call(const ResolvedCapability& capability,
                                                          std::string_view key,
                                                          const CallOrigin& origin);

// The opener's URL check for an admitted open_url call: first the refusals of
// platform::vet_url_for_handler ("Not allowed to open url: ..."), then kConfinement "Not allowed
// to open url <url>[ with <program>]" unless a `url` entry of the entry's scope matches.
[[nodiscard]] Result<void> check_open_url(const ResolvedCapability& capability,
                                          const GrantEntry& entry, std::string_view url,
                                          std::optional<std::string_view> with);

} // namespace lm::app
