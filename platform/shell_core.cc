#include "platform/shell_core.h"

#include "base/json/json.h"
#include "base/log.h"
#include "platform/page_errors.h"

namespace lm::platform {
namespace {

constexpr std::string_view kLogTarget = "loamstead_shell";

} // namespace

ShellCore::ShellCore(std::vector<std::unique_ptr<ShellPlugin>> plugins, CommandHandler handler,
                     PluginAuthority authority)
    : plugins_(std::move(plugins)), handler_(std::move(handler)), authority_(std::move(authority)) {
}

void ShellCore::route(PageCall call) {
  if (!std::string_view(call.command).starts_with(kPluginCommandPrefix)) {
    if (handler_ && handler_(call)) return;
    call.reply.reject_text(command_not_found_text(call.command));
    return;
  }
  if (authority_) {
    Result<void> admitted = authority_(call);
    if (!admitted) {
      call.reply.reject_text(admitted.error().message);
      return;
    }
  }
  std::string_view key = std::string_view(call.command).substr(kPluginCommandPrefix.size());
  std::size_t bar = key.find('|');
  if (bar != std::string_view::npos) {
    std::string_view plugin_name = key.substr(0, bar);
    std::string command(key.substr(bar + 1));
    for (auto& p : plugins_) {
      if (p->name() == plugin_name && p->handle(command, call)) return;
    }
  }
  call.reply.reject_text(command_not_found_text(call.command));
}

ShellPlugin* ShellCore::plugin(std::string_view name) const {
  for (const auto& p : plugins_) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

std::vector<std::string> ShellCore::page_scripts() const {
  std::vector<std::string> scripts;
  for (const auto& p : plugins_) {
    for (std::string& s : p->page_scripts()) scripts.push_back(std::move(s));
  }
  return scripts;
}

Result<void> ShellCore::initialize_plugins(Shell& shell) {
  for (auto& p : plugins_) {
    LM_TRY(p->initialize(shell), "plugin " + std::string(p->name()));
  }
  return {};
}

std::uint64_t ShellCore::listen(std::string event, NativeListener listener) {
  std::lock_guard lock(listeners_mutex_);
  std::uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void ShellCore::unlisten(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

std::vector<NativeListener> ShellCore::listeners_of(std::string_view event) const {
  std::vector<NativeListener> found;
  std::lock_guard lock(listeners_mutex_);
  for (const auto& [id, entry] : listeners_) {
    if (entry.first == event) found.push_back(entry.second);
  }
  return found;
}

std::optional<std::string> event_payload(std::string_view event, std::string_view payload_json) {
  auto parsed = json::parse_relaxed(payload_json);
  if (!parsed) {
    log::warn(kLogTarget, {{"message", "event not emitted: payload is not JSON"},
                           {"event", std::string(event)}});
    return std::nullopt;
  }
  return json::write(*parsed);
}

} // namespace lm::platform
