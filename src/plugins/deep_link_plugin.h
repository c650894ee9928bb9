// The deep-link plugin: the configured desktop schemes, the link the program was started with
// (kept for get_current) and the open-url notification "deep-link://new-url".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace lm::app {

// The plugin's events are named under its own prefix.
inline constexpr std::string_view kDeepLinkPluginEventPrefix = "deep-link://";
inline constexpr std::string_view kOpenUrlEvent = "deep-link://new-url";

// The desktop schemes of the plugin's settings ({"desktop": {"schemes": [...]}}); lower-cased.
std::vector<std::string> desktop_schemes(const json::Value& settings);

// The arguments that are absolute URLs of one of `schemes`, in their serialized form.
std::vector<std::string> links_of_schemes(const std::vector<std::string>& args,
                                          const std::vector<std::string>& schemes);

class DeepLinkPlugin final : public platform::ShellPlugin {
public:
  // `launch_args`: the first start's arguments, program path first.
  explicit DeepLinkPlugin(std::vector<std::string> launch_args);

  std::string_view name() const override { return "deep-link"; }
  [[nodiscard]] Result<void> initialize(platform::Shell& shell) override;
  bool handle(std::string_view command, platform::PageCall& call) override;

  // Links the session asked the running program to open: those of our schemes become the
  // current links and are announced as "deep-link://new-url". UI thread.
  void open_urls(const std::vector<std::string>& uris);

private:
  std::vector<std::string> launch_args_;
  std::vector<std::string> schemes_;
  platform::Shell* shell_ = nullptr;
  std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

} // namespace lm::app
