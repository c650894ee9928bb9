#include "src/plugins/opener_plugin.h"

#include "src/plugins/plugin_support.h"

namespace lm::app {
namespace {

constexpr std::string_view kOpenUrlKey = "plugin:opener|open_url";

constexpr std::string_view kClickScript = R"JS((function () {
  'use strict';
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find(function (el) {
      return el instanceof Node && el.nodeName.toUpperCase() === 'A';
    });
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) {
      event.preventDefault();
      window.__LM_IPC__.invoke('plugin:opener|open_url', { url: url });
    }
  });
})();
)JS";

} // namespace

std::string_view opener_click_script() {
  return kClickScript;
}

OpenerPlugin::OpenerPlugin(std::shared_ptr<const ResolvedCapability> capability,
                           platform::UrlOpener* opener, TaskPool& pool)
    : capability_(std::move(capability)), opener_(opener), pool_(pool) {}

bool OpenerPlugin::handle(std::string_view command, platform::PageCall& call) {
  if (command == "open_url") {
    open_url(call);
    return true;
  }
  if (command == "open_path" || command == "reveal_item_in_dir") {
    reply_error(call.reply, not_offered_message(name(), command));
    return true;
  }
  return false;
}

void OpenerPlugin::open_url(platform::PageCall& call) {
  auto args = plugin_args(call);
  if (!args) return reply_error(call.reply, args.error().message);
  auto url = text_arg(call, *args, "url");
  if (!url) return reply_error(call.reply, url.error().message);
  std::optional<std::string> with;
  if (auto it = args->find("with"); it != args->end() && it->is_string())
    with = it->get<std::string>();

  // The URL scope comes with the grant entry that admits this window and page.
  auto entry =
      admit_plugin_call(*capability_, kOpenUrlKey, {call.window_label, call.window_label, true});
  if (!entry) return reply_error(call.reply, entry.error().message);
  Result<void> allowed = check_open_url(*capability_, **entry, *url, with);
  if (!allowed) return reply_error(call.reply, allowed.error().message);
  if (with)
    return reply_error(call.reply, "opening with a named program is not offered on this platform");
  if (opener_ == nullptr)
    return reply_error(call.reply, "open url: no system handler in this host");
  pool_.post([opener = opener_, target = std::move(*url),
              reply = std::make_shared<platform::PageReply>(std::move(call.reply))]() mutable {
    reply_result(*reply, opener->open_url(target));
  });
}

} // namespace lm::app
