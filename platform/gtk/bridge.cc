// The page-to-native bridge: the page-side object `window.__LM_IPC__` (invoke, listen) injected
// into the application's own pages, and the native end of its message channel with reply.
#include <sodium.h>

#include <memory>

#include "base/json/json.h"
#include "base/log.h"
#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk::internal {
namespace {

constexpr std::string_view kLogTarget = "loamstead_shell";
constexpr const char* kRefusal = "bridge: calls are admitted only from the application's own pages";

// The token stays in the closure: page scripts of another origin (a frame) cannot read it, and
// the native side admits no message without it.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__LM_IPC__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.lm_ipc) {
    return;
  }
  const channel = window.webkit.messageHandlers.lm_ipc;
  const token = '@TOKEN@';
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    if (typeof cmd !== 'string') {
      return Promise.reject('command name must be a string');
    }
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject('arguments are not JSON: ' + e.message);
    }
    return channel.postMessage({ token: token, cmd: cmd, args: body }).then(function (reply) {
      if (reply && reply.ok === true) return reply.value;
      return Promise.reject(reply ? reply.error : 'no answer');
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    const id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return function unlisten() { listeners.delete(id); };
  }

  function deliver(event, payload) {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try { entry.handler({ event: event, payload: payload }); } catch (_) {}
    }
  }

  Object.defineProperty(window, '__LM_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

struct ReplyTarget {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~ReplyTarget() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  ReplyTarget(const ReplyTarget&) = delete;
  ReplyTarget& operator=(const ReplyTarget&) = delete;
};

void send(ReplyTarget& target, bool ok, const std::string& value_json) {
  std::string envelope = ok ? "{\"ok\":true,\"value\":" + value_json + "}" : "{\"ok\":false,\"error\":" + value_json + "}";
  JSCValue* value = jsc_value_new_from_json(target.js, envelope.c_str());
  if (value == nullptr || jsc_value_is_undefined(value)) {
    if (value != nullptr) g_object_unref(value);
    webkit_script_message_reply_return_error_message(target.reply, "bridge: the answer is not JSON");
    return;
  }
  webkit_script_message_reply_return_value(target.reply, value);
  g_object_unref(value);
}

std::string string_property(JSCValue* object, const char* name, bool& ok) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  ok = v != nullptr && jsc_value_is_string(v);
  if (ok) {
    char* text = jsc_value_to_string(v);
    out = text != nullptr ? text : "";
    g_free(text);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

bool token_matches(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  try {
    GtkShell::Impl* shell = w->shell;
    const char* uri = webkit_web_view_get_uri(w->view);
    bool ok_token = false, ok_cmd = false, ok_args = false;
    std::string token = jsc_value_is_object(value) ? string_property(value, "token", ok_token) : std::string();
    // The program's commands sign nonces, write files and start the relay: only pages of the
    // application's own origin, holding the bridge's token, may call them.
    if (uri == nullptr || !is_app_url(uri) || !ok_token || !token_matches(token, shell->token)) {
      log::warn(kLogTarget, {{"message", "bridge call refused"}, {"window", w->label}});
      webkit_script_message_reply_return_error_message(reply, kRefusal);
      return TRUE;
    }
    PageCall call;
    call.command = string_property(value, "cmd", ok_cmd);
    call.args_json = string_property(value, "args", ok_args);
    if (!ok_cmd || !ok_args) {
      webkit_script_message_reply_return_error_message(reply, "bridge: malformed call");
      return TRUE;
    }
    call.window_label = w->label;
    call.page_url = uri;
    auto target = std::make_shared<ReplyTarget>(reply, jsc_value_get_context(value));
    call.reply = PageReply([shell, target](bool ok, std::string json) mutable {
      std::shared_ptr<ReplyTarget> mine = std::move(target);
      if (shell->on_ui_thread()) {
        send(*mine, ok, json);
        return;
      }
      // Async answers come from worker threads; the page is answered on the UI thread.
      shell->post([mine, ok, json = std::move(json)] { send(*mine, ok, json); });
    });
    shell->dispatch(std::move(call));
  } catch (const std::exception& e) {
    log::error(kLogTarget, {{"message", "bridge call failed"}, {"error", e.what()}});
    webkit_script_message_reply_return_error_message(reply, "bridge: internal error");
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "bridge: internal error");
  }
  return TRUE;
}

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  script.replace(script.find("@TOKEN@"), 7, token);
  return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  return "window.__LM_IPC__ && window.__LM_IPC__.__deliver(" + json::quote(event) + ", " +
         std::string(payload_json) + ");";
}

void connect_bridge(WebKitUserContentManager* ucm, WindowRecord* window) {
  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeChannel);
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), window);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, std::string(kBridgeChannel).c_str(),
                                                                        nullptr);
}

}  // namespace lm::platform::gtk::internal
