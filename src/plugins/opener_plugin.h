// The opener plugin: hands links clicked for a new tab (and ctrl- or shift-clicked links) to the
// system's handler, within the capability's URL scope.
#pragma once

#include <memory>

#include "base/task_pool.h"
#include "platform/shell.h"
#include "platform/url_opener.h"
#include "src/capability/capability.h"

namespace lm::app {

// The page script that sends such clicks to "plugin:opener|open_url".
std::string_view opener_click_script();

class OpenerPlugin final : public platform::ShellPlugin {
public:
  // `opener` may be null (no system handler here); the handler runs on `pool`.
  OpenerPlugin(std::shared_ptr<const ResolvedCapability> capability, platform::UrlOpener* opener,
               TaskPool& pool);

  std::string_view name() const override { return "opener"; }
  std::vector<std::string> page_scripts() const override {
    return {std::string(opener_click_script())};
  }
  bool handle(std::string_view command, platform::PageCall& call) override;

private:
  void open_url(platform::PageCall& call);

  std::shared_ptr<const ResolvedCapability> capability_;
  platform::UrlOpener* opener_;
  TaskPool& pool_;
};

} // namespace lm::app
