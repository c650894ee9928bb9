// The deep-link handlers' view of the running shell: its windows and its page events. Focus
// requests carry the activation of the launch being handled (empty for none).
#pragma once

#include <string>

#include "platform/window_host.h"
#include "src/deep_link/deep_link.h"

namespace lm::app {

class WindowDeepLinkHost final : public DeepLinkHost {
public:
  WindowDeepLinkHost(platform::WindowHost& windows, platform::PageEvents& events,
                     std::string activation = {})
      : windows_(windows), events_(events), activation_(std::move(activation)) {}

  std::vector<std::string> window_labels() override { return windows_.labels(); }
  bool has_window(std::string_view label) override { return windows_.exists(label); }
  // A failure to focus is ignored: the link is still delivered.
  void focus_window(std::string_view label) override { (void)windows_.focus(label, activation_); }
  void emit(std::string_view event, std::string_view payload_json) override {
    events_.emit(event, payload_json);
  }
  void eval_script(std::string_view label, std::string_view script) override {
    events_.eval_script(label, script);
  }

private:
  platform::WindowHost& windows_;
  platform::PageEvents& events_;
  std::string activation_;
};

} // namespace lm::app
