// The shell's own plugins as this platform offers them: events (listen, unlisten, emit,
// emit_to), the application's name, version and identifier, and, for the granted commands of
// the window, web-view, menu, tray, image, path and resources plugins, a clear answer that this
// platform does not offer them.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/shell.h"
#include "src/capability/capability.h"

namespace lm::app {

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

// The events the shell raises itself: the deep-link plugin's (every name under "deep-link://",
// among them the open-url notification) and "deep-link-received". Pages may listen to them but
// never emit them (compared byte for byte, as listeners match names).
bool is_shell_event_name(std::string_view name);

class EventPlugin final : public platform::ShellPlugin {
public:
  std::string_view name() const override { return "event"; }
  [[nodiscard]] Result<void> initialize(platform::Shell& shell) override;
  bool handle(std::string_view command, platform::PageCall& call) override;

private:
  void listen(platform::PageCall& call);
  void unlisten(platform::PageCall& call);
  void emit(platform::PageCall& call, bool to_one);

  platform::Shell* shell_ = nullptr;
  std::mutex mutex_;
  struct Listener {
    std::string window;
    std::uint64_t native_id = 0;
  };
  std::map<std::uint64_t, Listener> listeners_; // by the event id handed to the page
  std::uint64_t next_id_ = 1;
};

class AppPlugin final : public platform::ShellPlugin {
public:
  std::string_view name() const override { return "app"; }
  [[nodiscard]] Result<void> initialize(platform::Shell& shell) override;
  bool handle(std::string_view command, platform::PageCall& call) override;

private:
  platform::Shell* shell_ = nullptr;
};

// A plugin whose granted commands are all answered as not offered here.
class UnofferedPlugin final : public platform::ShellPlugin {
public:
  UnofferedPlugin(std::string name, std::shared_ptr<const ResolvedCapability> capability)
      : name_(std::move(name)), capability_(std::move(capability)) {}
  std::string_view name() const override { return name_; }
  bool handle(std::string_view command, platform::PageCall& call) override;

private:
  std::string name_;
  std::shared_ptr<const ResolvedCapability> capability_;
};

// The plugin names UnofferedPlugin stands for.
const std::vector<std::string>& unoffered_plugin_names();

} // namespace lm::app
