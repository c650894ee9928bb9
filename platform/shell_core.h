// What every shell decides the same way, whatever draws its windows: where a page call goes (the
// program's command handler, or for "plugin:<plugin>|<command>" that plugin once the plugin
// authority admits the call), the answer to a call no one takes, the plugins in their order, the
// native listeners of shell events and the check of an event's payload. A backend (the GTK shell,
// a test's fake) owns one and hands it the page calls of the application's own pages; the core
// holds no window, thread or event loop, and nothing here includes a toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/app_context.h"
#include "platform/shell.h"

namespace lm::platform {

// The prefix of a plugin's command keys: "plugin:<plugin>|<command>".
inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

// Admission of a "plugin:" call (AppContext::plugin_authority); empty admits every call.
using PluginAuthority = std::function<Result<void>(const PageCall& call)>;

class ShellCore {
public:
  ShellCore(std::vector<std::unique_ptr<ShellPlugin>> plugins, CommandHandler handler,
            PluginAuthority authority);
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

  // Answers `call` or hands it to the one that does. A program command goes to the handler; a
  // plugin command first to the authority, whose refusal is the answer, then to its plugin. A
  // call no one takes is answered command_not_found_text(). UI thread.
  void route(PageCall call);

  // The registered plugin of that name, or nullptr.
  ShellPlugin* plugin(std::string_view name) const;
  // The plugins' page scripts, in registration order.
  std::vector<std::string> page_scripts() const;
  // Initialises the plugins in registration order; the first error ("plugin <name>: …") stops.
  [[nodiscard]] Result<void> initialize_plugins(Shell& shell);

  // Native listeners of shell events; the id removes the listener again. Any thread.
  std::uint64_t listen(std::string event, NativeListener listener);
  void unlisten(std::uint64_t id);
  // The listeners of `event` now, in the order they were added. Any thread.
  std::vector<NativeListener> listeners_of(std::string_view event) const;

private:
  std::vector<std::unique_ptr<ShellPlugin>> plugins_;
  CommandHandler handler_;
  PluginAuthority authority_;

  mutable std::mutex listeners_mutex_;
  std::map<std::uint64_t, std::pair<std::string, NativeListener>> listeners_;
  std::uint64_t next_listener_ = 1;
};

// An event's payload as the pages get it: the text parsed and written again, for it goes into a
// script and must be JSON and nothing else. None (and a warning naming the event) when it is not
// JSON; the event is then not emitted.
std::optional<std::string> event_payload(std::string_view event, std::string_view payload_json);

} // namespace lm::platform
