#include "src/plugins/core_plugins.h"

#include <algorithm>

#include "src/core/page_args.h"
#include "src/deep_link/deep_link.h"
#include "src/plugins/deep_link_plugin.h"
#include "src/plugins/plugin_support.h"

namespace lm::app {
namespace {

// The page-side callback the listener names: window['_' + handler].
std::string callback_script(std::uint64_t handler, std::uint64_t event_id, std::string_view event,
                            std::string_view payload) {
  std::string fn = "window['_" + std::to_string(handler) + "']";
  return "typeof " + fn + " === 'function' && " + fn + "({event: " + json::quote(event) +
         ", id: " + std::to_string(event_id) + ", payload: " + std::string(payload) + "});";
}

// The label an emit_to target names: a label text, or {kind, label}.
[[nodiscard]] Result<std::string> target_label(const json::Generic* target) {
  if (target != nullptr && target->is_string()) return target->get<std::string>();
  if (target != nullptr && target->is_object()) {
    auto label = target->find("label");
    if (label != target->end() && label->is_string()) return label->get<std::string>();
  }
  return fail(ErrorCode::kInvalidArgument, "expected a label");
}

} // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

bool is_shell_event_name(std::string_view name) {
  return name.starts_with(kDeepLinkPluginEventPrefix) || name == kDeepLinkReceivedEvent;
}

Result<void> EventPlugin::initialize(platform::Shell& shell) {
  shell_ = &shell;
  // A window's listeners go with its page.
  shell.observe_windows({nullptr, [this](const platform::WindowEvent& e) {
                           if (e.kind != platform::WindowEventKind::kDestroyed) return;
                           std::lock_guard lock(mutex_);
                           for (auto it = listeners_.begin(); it != listeners_.end();) {
                             if (it->second.window == e.label) {
                               shell_->unlisten(it->second.native_id);
                               it = listeners_.erase(it);
                             } else {
                               ++it;
                             }
                           }
                         }});
  return {};
}

bool EventPlugin::handle(std::string_view command, platform::PageCall& call) {
  if (command == "listen") {
    listen(call);
  } else if (command == "unlisten") {
    unlisten(call);
  } else if (command == "emit") {
    emit(call, false);
  } else if (command == "emit_to") {
    emit(call, true);
  } else {
    return false;
  }
  return true;
}

void EventPlugin::listen(platform::PageCall& call) {
  auto args = plugin_args(call);
  if (!args) return reply_error(call.reply, args.error().message);
  auto event = text_arg(call, *args, "event");
  if (!event) return reply_error(call.reply, event.error().message);
  if (!is_valid_event_name(*event)) return reply_error(call.reply, "invalid event name: " + *event);
  auto handler = page_args::read_key(call.command, *args, "handler", plugin_number);
  if (!handler) return reply_error(call.reply, handler.error().message);
  std::uint64_t callback = *handler;
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  // Events reach the listener's own window only, through the callback it registered.
  std::uint64_t native =
      shell_->listen(*event, [shell = shell_, window = call.window_label, callback, id,
                              name = *event](std::string_view payload) {
        shell->events().eval_script(window, callback_script(callback, id, name, payload));
      });
  listeners_[id] = {call.window_label, native};
  call.reply.resolve(std::to_string(id));
}

void EventPlugin::unlisten(platform::PageCall& call) {
  auto args = plugin_args(call);
  if (!args) return reply_error(call.reply, args.error().message);
  auto id = page_args::read_key(call.command, *args, "eventId", plugin_number);
  if (!id) return reply_error(call.reply, id.error().message);
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(*id);
  // A page removes only its own window's listeners; an unknown id is already gone.
  if (it != listeners_.end() && it->second.window == call.window_label) {
    shell_->unlisten(it->second.native_id);
    listeners_.erase(it);
  }
  call.reply.resolve("null");
}

void EventPlugin::emit(platform::PageCall& call, bool to_one) {
  auto args = plugin_args(call);
  if (!args) return reply_error(call.reply, args.error().message);
  auto event = text_arg(call, *args, "event");
  if (!event) return reply_error(call.reply, event.error().message);
  if (!is_valid_event_name(*event)) return reply_error(call.reply, "invalid event name: " + *event);
  // A page's event named like one of the shell's would pass for the system: an opened deep link
  // reaches the program's handler and every page as if the desktop had delivered it.
  if (is_shell_event_name(*event)) {
    return reply_error(call.reply,
                       "event " + *event + " belongs to the shell; a page cannot emit it");
  }
  auto payload = args->find("payload");
  std::string payload_json = payload == args->end() ? "null" : json::write(*payload);
  if (!to_one) {
    shell_->events().emit(*event, payload_json);
    call.reply.resolve("null");
    return;
  }
  auto label = page_args::read_key(call.command, *args, "target", target_label);
  if (!label) return reply_error(call.reply, label.error().message);
  shell_->events().emit_to(*label, *event, payload_json);
  call.reply.resolve("null");
}

Result<void> AppPlugin::initialize(platform::Shell& shell) {
  shell_ = &shell;
  return {};
}

bool AppPlugin::handle(std::string_view command, platform::PageCall& call) {
  const auto& config = shell_->context().config;
  if (command == "name") {
    call.reply.resolve(json::quote(config.product_name));
  } else if (command == "version") {
    call.reply.resolve(json::quote(config.version));
  } else if (command == "identifier") {
    call.reply.resolve(json::quote(config.identifier));
  } else if (command == "bundle_type" || command == "register_listener" ||
             command == "remove_listener" || command == "shell_version") {
    reply_error(call.reply, not_offered_message(name(), command));
  } else {
    return false;
  }
  return true;
}

bool UnofferedPlugin::handle(std::string_view command, platform::PageCall& call) {
  if (!capability_->allowed.contains("plugin:" + name_ + "|" + std::string(command))) return false;
  reply_error(call.reply, not_offered_message(name_, command));
  return true;
}

const std::vector<std::string>& unoffered_plugin_names() {
  static const std::vector<std::string> kNames = {"window", "webview", "menu",     "tray",
                                                  "image",  "path",    "resources"};
  return kNames;
}

} // namespace lm::app
