// The single-instance plugin: the first launch keeps the instance; a later launch hands its
// arguments and working directory to it (delivered on the UI thread) and ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/single_instance.h"

namespace lm::app {

class SingleInstancePlugin final : public platform::ShellPlugin {
public:
  // `activation` is the later launch's startup id or activation token (empty for none), for the
  // focus request it may make.
  using SecondLaunch = std::function<void(platform::Shell&, std::vector<std::string> args,
                                          std::string cwd, std::string activation)>;

  // `service` may be null (every launch runs on its own). `forwarded` ends this process once
  // its launch reached the running instance.
  SingleInstancePlugin(platform::SingleInstance* service, std::vector<std::string> args,
                       std::string cwd, SecondLaunch on_second, std::function<void()> forwarded);

  std::string_view name() const override { return "single-instance"; }
  [[nodiscard]] Result<void> initialize(platform::Shell& shell) override;
  bool handle(std::string_view /*command*/, platform::PageCall& /*call*/) override { return false; }

private:
  platform::SingleInstance* service_;
  std::vector<std::string> args_;
  std::string cwd_;
  SecondLaunch on_second_;
  std::function<void()> forwarded_;
};

} // namespace lm::app
