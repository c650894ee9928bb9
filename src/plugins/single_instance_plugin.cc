#include "src/plugins/single_instance_plugin.h"

#include "src/plugins/deep_link_plugin.h"

namespace lm::app {

SingleInstancePlugin::SingleInstancePlugin(platform::SingleInstance* service,
                                           std::vector<std::string> args, std::string cwd,
                                           SecondLaunch on_second, std::function<void()> forwarded)
    : service_(service), args_(std::move(args)), cwd_(std::move(cwd)),
      on_second_(std::move(on_second)), forwarded_(std::move(forwarded)) {}

Result<void> SingleInstancePlugin::initialize(platform::Shell& shell) {
  if (service_ == nullptr) return {};
  platform::SecondLaunchHandlers handlers;
  handlers.second_launch = [this, &shell](std::vector<std::string> args, std::string cwd,
                                          const std::string& activation) {
    if (on_second_) on_second_(shell, std::move(args), std::move(cwd), activation);
    // Whether or not the launch asked for anything, its launcher stops showing it as starting.
    shell.windows().complete_launch(activation);
  };
  // Addresses the session opens in the running program go to the deep-link plugin.
  handlers.open_uris = [&shell](const std::vector<std::string>& uris) {
    if (auto* deep_link = dynamic_cast<DeepLinkPlugin*>(shell.plugin("deep-link")))
      deep_link->open_urls(uris);
  };
  // The service's messages name it already; the shell adds the plugin's name. A claim that fails
  // (the running instance unreachable, or not ours to trust) ends this launch with that error,
  // never as if the launch had been handed over.
  LM_TRY_ASSIGN(platform::InstanceRole role, service_->claim(shell.context().config.identifier,
                                                             args_, cwd_, std::move(handlers)));
  if (role == platform::InstanceRole::kForwarded && forwarded_) forwarded_();
  return {};
}

} // namespace lm::app
