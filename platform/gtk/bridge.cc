// The page-to-native bridge. Two scripts run at document start in the top frame of the
// application's own pages, and nowhere else:
//  - in the page's world, `window.__LM_IPC__` (invoke, listen): it hands each call to the
//    bridge's world as an event dispatched on its own window and takes the answer back the same
//    way, JSON text it parses itself (so records keep the program's field order). A dispatched
//    event reaches the other world's listener at once, inside the call: a posted message would
//    wait its turn behind the page's layout and painting, and so would its answer;
//  - in a script world of the bridge's own, the one script that can see the native channel: the
//    message handler is registered in that world only, so no page script, frame or foreign
//    document can reach it, and the admission token it sends never enters the page's world.
// The events carry text only (no object of one world is handed to the other), and each side's
// listener, registered before any page script runs, stops the event there.
#include <cstring>
#include <memory>

#include <sodium.h>

#include "base/ascii.h"
#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk::internal {
namespace {

constexpr const char* kRefusal = "bridge: calls are admitted only from the application's own pages";

// The page's side. Everything it relies on is taken when the document starts, before any page
// script runs, so a page script that replaces postMessage, JSON or Map later changes nothing.
constexpr std::string_view kPageScript = R"JS((function () {
  'use strict';
  if (window.__LM_IPC__) return;
  const self = window;
  const apply = Reflect.apply;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const PromiseOf = Promise;
  const MapOf = Map;
  const CustomEventOf = CustomEvent;
  const mapGet = MapOf.prototype.get, mapSet = MapOf.prototype.set, mapDelete = MapOf.prototype.delete;
  const mapValues = MapOf.prototype.values;
  const arrayFrom = Array.from;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const toNumber = Number;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEventOf.prototype, 'detail').get;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const stopNow = Event.prototype.stopImmediatePropagation;
  const define = Object.defineProperty;
  const freeze = Object.freeze;
  const pending = new MapOf();
  const listeners = new MapOf();
  let nextCall = 1;
  let nextListener = 1;

  // An answer: the call's number, a line break, and the answer's JSON text.
  apply(EventTarget.prototype.addEventListener, self, ['lm-bridge-reply', function (event) {
    apply(stopNow, event, []);
    const detail = apply(detailOf, event, []);
    if (typeof detail !== 'string') return;
    const cut = apply(indexOf, detail, ['\n']);
    if (cut < 0) return;
    const id = toNumber(apply(slice, detail, [0, cut]));
    const call = apply(mapGet, pending, [id]);
    if (call === undefined) return;
    apply(mapDelete, pending, [id]);
    let reply;
    try {
      reply = parse(apply(slice, detail, [cut + 1]));
    } catch (e) {
      call.reject('bridge: the answer is not JSON');
      return;
    }
    if (reply && reply.ok === true) {
      call.resolve(reply.value);
    } else {
      call.reject(reply ? reply.error : 'no answer');
    }
  }, true]);

  function invoke(cmd, args) {
    return new PromiseOf(function (resolve, reject) {
      if (typeof cmd !== 'string') {
        reject('command name must be a string');
        return;
      }
      let body;
      try {
        body = stringify(args === undefined ? {} : args);
      } catch (e) {
        reject('arguments are not JSON: ' + e.message);
        return;
      }
      if (typeof body !== 'string') {
        reject('arguments are not JSON');
        return;
      }
      const id = nextCall++;
      apply(mapSet, pending, [id, { resolve: resolve, reject: reject }]);
      // A call: the JSON of [number, command name] (no line break in it), a line break, and
      // the arguments' JSON text.
      const detail = stringify([id, cmd]) + '\n' + body;
      apply(dispatch, self, [new CustomEventOf('lm-bridge-call',
        { __proto__: null, detail: detail, bubbles: false, cancelable: false, composed: false })]);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    const id = nextListener++;
    apply(mapSet, listeners, [id, { event: String(event), handler: handler }]);
    return function unlisten() { apply(mapDelete, listeners, [id]); };
  }

  function deliver(event, payload) {
    for (const entry of arrayFrom(apply(mapValues, listeners, []))) {
      if (entry.event !== event) continue;
      try { entry.handler({ event: event, payload: payload }); } catch (_) {}
    }
  }

  define(self, '__LM_IPC__', {
    value: freeze({ invoke: invoke, listen: listen, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

// The bridge's world: no page script runs here, so its globals and prototypes are its own.
constexpr std::string_view kChannelScript = R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.@CHANNEL@;
  if (!channel) return;
  const token = '@TOKEN@';
  // The bytes of the calls this page has not had answered: a call past the limit is refused
  // here, before it is handed over at all (the native side counts again, answers included).
  const limit = @LIMIT@;
  let pending = 0;
  const self = window;
  const loneSurrogate = /[\uD800-\uDFFF]/u;
  function answer(id, text) {
    self.dispatchEvent(new CustomEvent('lm-bridge-reply', { detail: id + '\n' + text }));
  }
  function failure(text) {
    return JSON.stringify({ ok: false, error: text });
  }
  self.addEventListener('lm-bridge-call', function (event) {
    event.stopImmediatePropagation();
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const cut = detail.indexOf('\n');
    if (cut < 0) return;
    let head;
    try {
      head = JSON.parse(detail.slice(0, cut));
    } catch (e) {
      return;
    }
    if (!Array.isArray(head) || typeof head[0] !== 'number') return;
    const id = head[0];
    const cmd = head[1];
    const args = detail.slice(cut + 1);
    if (typeof cmd !== 'string') {
      answer(id, failure('bridge: malformed call'));
      return;
    }
    // Half of a surrogate pair has no UTF-8 form: the native side would not see it at all.
    if (loneSurrogate.test(cmd)) {
      answer(id, failure('bridge: the command name is not valid text'));
      return;
    }
    const size = cmd.length + args.length;
    if (size <= limit && size > limit - pending) {
      answer(id, failure('bridge: too many bytes in flight: ' + size + ' bytes of this call and ' +
        pending + ' of the calls not yet answered pass the limit of ' + limit +
        '; call again once earlier calls have answered'));
      return;
    }
    pending += size;
    channel.postMessage({ token: token, cmd: cmd, args: args }).then(function (text) {
      pending -= size;
      answer(id, typeof text === 'string' ? text : failure('bridge: the answer is not JSON'));
    }, function (e) {
      pending -= size;
      answer(id, failure(String(e && e.message || e)));
    });
  }, true);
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

// The answer as the page receives it: {"ok":..,"value"|"error":..}. The value is checked to be
// JSON in one pass that builds nothing (an answer may be tens of megabytes); one that is not
// becomes the bridge's own error.
std::string envelope_of(bool ok, const std::string& value_json) {
  std::string envelope;
  if (!json::is_valid(value_json)) {
    json::Writer(envelope)
        .open_object()
        .field("ok", false)
        .field("error", "bridge: the answer is not JSON")
        .close_object();
    return envelope;
  }
  envelope.reserve(value_json.size() + 20);
  json::Writer w(envelope);
  w.open_object().field("ok", ok).key(ok ? "value" : "error").raw_json(value_json).close_object();
  return envelope;
}

// The answer goes back as JSON text, not as a script value: the page parses it itself, and
// objects keep the order the program wrote their members in.
void send(ReplyTarget& target, std::string envelope) {
  // The bytes go to the script engine without another copy of them here.
  auto* owned = new std::string(std::move(envelope));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  JSCValue* value = jsc_value_new_string_from_bytes(target.js, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(target.reply, value);
  g_object_unref(value);
}

// Runs `task` at the next turn of the default main context, on the UI thread that turns it;
// never on the calling thread, as g_main_context_invoke would on a worker that finds the
// context free. The task is let go there too.
void post_to_ui_thread(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        guarded("bridge answer", [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

} // namespace

// A moment without calls, after large ones, before their memory is given back: the next large
// call of a burst finds the memory still there.
constexpr guint kQuietBeforeGivingBackMs = 1000;

void ReplyChannel::give_back_after_large_calls(std::size_t large_bytes,
                                               std::function<void()> give_back) {
  large_bytes_ = large_bytes;
  give_back_ = std::move(give_back);
}

void ReplyChannel::passed(std::size_t bytes) {
  if (!give_back_) return;
  if (bytes >= large_bytes_) large_since_given_back_ = true;
  if (!large_since_given_back_) return;
  // Each call after a large one starts the moment of quiet again.
  if (quiet_timer_ != 0) g_source_remove(quiet_timer_);
  // The wait holds the channel weakly: the last call of a closed shell may let go of it on a
  // worker thread meanwhile.
  quiet_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, kQuietBeforeGivingBackMs,
      [](gpointer data) -> gboolean {
        std::shared_ptr<ReplyChannel> self =
            static_cast<std::weak_ptr<ReplyChannel>*>(data)->lock();
        if (self == nullptr) return G_SOURCE_REMOVE;
        self->quiet_timer_ = 0;
        // A call still in flight starts the wait again when it is answered.
        if (self->open() && self->in_flight_.held() == 0) {
          self->large_since_given_back_ = false;
          guarded("giving memory back", [&] { self->give_back_(); });
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ReplyChannel>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<ReplyChannel>*>(data); });
}

namespace {

// A call's share of the bytes in flight, given back when the last copy of it goes.
class HeldBytes {
public:
  HeldBytes(std::shared_ptr<ReplyChannel> channel, std::size_t n)
      : channel_(std::move(channel)), held_(n) {}
  ~HeldBytes() { count().give_back(held_); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  // Holds `n` bytes instead; false (holding what it held) when they do not fit.
  bool resize(std::size_t n) {
    if (n > held_ && !count().take(n - held_)) return false;
    if (n < held_) count().give_back(held_ - n);
    held_ = n;
    return true;
  }
  std::size_t held() const { return held_; }

private:
  InFlightBytes& count() const { return channel_->in_flight(); }

  std::shared_ptr<ReplyChannel> channel_;
  std::size_t held_;
};

// A string member's exact bytes (a JavaScript string may hold U+0000; a C string would stop
// there). False when the member is missing or not a string.
bool string_member(JSCValue* object, const char* name, std::string& out) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  bool ok = v != nullptr && jsc_value_is_string(v);
  if (ok) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    ok = bytes != nullptr;
    if (ok) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      out.assign(data != nullptr ? data : "", size);
      g_bytes_unref(bytes);
    }
  }
  if (v != nullptr) g_object_unref(v);
  return ok;
}

bool token_matches(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

gboolean on_message(WebKitUserContentManager* /*unused*/, JSCValue* value,
                    WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  try {
    GtkShell::Impl* shell = w->shell;
    std::string token;
    bool ok_token = jsc_value_is_object(value) && string_member(value, "token", token);
    // The program's commands sign nonces, write files and start the relay: only the top frame
    // of the application's own origin, holding the bridge's token, may call them.
    if (!is_app_url(w->committed_url) || !ok_token || !token_matches(token, shell->token)) {
      log::warn(kLogTarget, {{"message", "bridge call refused"}, {"window", w->label}});
      webkit_script_message_reply_return_error_message(reply, kRefusal);
      return TRUE;
    }
    PageCall call;
    if (!string_member(value, "cmd", call.command) ||
        !string_member(value, "args", call.args_json)) {
      webkit_script_message_reply_return_error_message(reply, "bridge: malformed call");
      return TRUE;
    }
    std::shared_ptr<ReplyChannel> channel = shell->replies;
    const std::size_t request_bytes = call.command.size() + call.args_json.size();
    channel->passed(request_bytes);
    Result<void> checked = check_bridge_request(call.command, call.args_json);
    if (!checked) {
      log::warn(kLogTarget, {{"message", "bridge call refused"},
                             {"window", w->label},
                             {"error", checked.error().message}});
      webkit_script_message_reply_return_error_message(reply, checked.error().message.c_str());
      return TRUE;
    }
    // The calls not yet answered hold their bytes; one that would take them past the limit
    // is refused at once, before anything of it is read.
    InFlightBytes& in_flight = channel->in_flight();
    if (!in_flight.take(request_bytes)) {
      const std::string refusal =
          in_flight_refusal(request_bytes, in_flight.held(), in_flight.limit());
      log::warn(kLogTarget,
                {{"message", "bridge call refused"}, {"window", w->label}, {"error", refusal}});
      webkit_script_message_reply_return_error_message(reply, refusal.c_str());
      return TRUE;
    }
    auto held = std::make_shared<HeldBytes>(channel, request_bytes);
    call.window_label = w->label;
    call.page_url = w->committed_url;
    auto target = std::make_shared<ReplyTarget>(reply, jsc_value_get_context(value));
    // The answer holds the channel, not the shell: it may come after the shell has gone.
    call.reply = PageReply([channel, target, held](bool ok, std::string json) mutable {
      std::shared_ptr<ReplyTarget> mine = std::move(target);
      std::shared_ptr<HeldBytes> bytes = std::move(held);
      if (!channel->open()) {
        // The web engine's objects are let go on its own thread.
        if (!channel->on_ui_thread()) post_to_ui_thread([mine] {});
        return;
      }
      std::string envelope = envelope_of(ok, json);
      json = std::string();
      // From here the answer, not the request, is what the call holds.
      if (!bytes->resize(envelope.size())) {
        InFlightBytes& count = channel->in_flight();
        const std::string refusal =
            in_flight_refusal(envelope.size(), count.held() - bytes->held(), count.limit(), true);
        envelope.clear();
        json::Writer(envelope)
            .open_object()
            .field("ok", false)
            .field("error", refusal)
            .close_object();
      }
      if (channel->on_ui_thread()) {
        const std::size_t answer_bytes = envelope.size();
        send(*mine, std::move(envelope));
        channel->passed(answer_bytes);
        return;
      }
      // Async answers come from worker threads; the page is answered on the UI thread, unless
      // the shell has gone by then.
      post_to_ui_thread([channel, mine, bytes, envelope = std::move(envelope)]() mutable {
        if (!channel->open()) return;
        const std::size_t answer_bytes = envelope.size();
        send(*mine, std::move(envelope));
        channel->passed(answer_bytes);
      });
    });
    shell->core.route(std::move(call));
  } catch (const std::exception& e) {
    log::error(kLogTarget, {{"message", "bridge call failed"}, {"error", e.what()}});
    webkit_script_message_reply_return_error_message(reply, "bridge: internal error");
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "bridge: internal error");
  }
  return TRUE;
}

// The first quote or backslash at or after `from`, or the end: the next character a string scan
// has to look at (a call's text is mostly one long string, megabytes of base64).
std::size_t next_quote_or_backslash(std::string_view text, std::size_t from) {
  const char* begin = text.data() + from;
  const std::size_t left = text.size() - from;
  const void* quote = std::memchr(begin, '"', left);
  const std::size_t until = quote != nullptr ? static_cast<const char*>(quote) - begin : left;
  const void* backslash = std::memchr(begin, '\\', until);
  return from + (backslash != nullptr ? static_cast<const char*>(backslash) - begin : until);
}

// Whether an object key of the JSON text holds U+0000 or half of a surrogate pair (escaped);
// everything else about the text is left to the command's argument reader.
bool json_keys_are_clean(std::string_view text) {
  auto hex4 = [&](std::size_t at, unsigned& v) {
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const int d = ascii::hex_value(text[k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
      if (quote == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    }
    bool bad = false;
    bool high = false; // a high surrogate waits for its low half
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') {
      unsigned v = 0;
      if (text[j] == '\\' && j + 5 < text.size() && text[j + 1] == 'u' && hex4(j + 2, v)) {
        if (v == 0) bad = true;
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (high) bad = true;
          high = true;
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          if (!high) bad = true;
          high = false;
        } else {
          if (high) bad = true;
          high = false;
        }
        j += 6;
        continue;
      }
      if (high) bad = true;
      high = false;
      if (text[j] == '\\') {
        j += 2;
        continue;
      }
      // A run of plain characters, up to the next quote or backslash.
      const std::size_t stop = next_quote_or_backslash(text, j);
      if (std::memchr(text.data() + j, '\0', stop - j) != nullptr) bad = true;
      j = stop;
    }
    if (high) bad = true;
    std::size_t k = j + 1;
    while (k < text.size() &&
           (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r'))
      ++k;
    if (bad && k < text.size() && text[k] == ':') return false;
    i = j + 1;
  }
  return true;
}

} // namespace
} // namespace lm::platform::gtk::internal

namespace lm::platform::gtk {

bool InFlightBytes::take(std::size_t n) {
  std::size_t held = held_.load();
  do {
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

std::string in_flight_refusal(std::size_t wanted, std::size_t held, std::size_t limit,
                              bool answer) {
  return "bridge: too many bytes in flight: " + std::to_string(wanted) +
         (answer ? " bytes of this call's answer and " : " bytes of this call and ") +
         std::to_string(held) + " of the calls not yet answered pass the limit of " +
         std::to_string(limit) + "; call again once earlier calls have answered";
}

Result<void> check_bridge_request(std::string_view command, std::string_view args_json) {
  // The size first: nothing of an oversized request is read.
  const std::size_t size = command.size() + args_json.size();
  if (size > kMaxRequestBytes) {
    return fail(ErrorCode::kInvalidArgument, "bridge: request too large: ", std::to_string(size),
                " bytes, the limit is ", std::to_string(kMaxRequestBytes));
  }
  if (command.find('\0') != std::string_view::npos || !unicode::is_valid_utf8(command)) {
    return fail(ErrorCode::kInvalidArgument, "bridge: the command name is not valid text");
  }
  if (args_json.find('\0') != std::string_view::npos || !unicode::is_valid_utf8(args_json)) {
    return fail(ErrorCode::kInvalidArgument, "bridge: the arguments are not valid text");
  }
  if (!internal::json_keys_are_clean(args_json)) {
    return fail(ErrorCode::kInvalidArgument, "bridge: an argument key is not valid text");
  }
  return {};
}

} // namespace lm::platform::gtk

namespace lm::platform::gtk::internal {

std::string bridge_page_script() {
  return std::string(kPageScript);
}

std::string bridge_channel_script(std::string_view token) {
  std::string script(kChannelScript);
  script.replace(script.find("@CHANNEL@"), 9, kBridgeChannel);
  script.replace(script.find("@TOKEN@"), 7, token);
  script.replace(script.find("@LIMIT@"), 7, std::to_string(kMaxInFlightBytes));
  return script;
}

std::string notices_script(const std::vector<std::string>& notices) {
  std::string list;
  for (const std::string& n : notices) list += (list.empty() ? "" : ",") + json::quote(n);
  return "(function () {\n  'use strict';\n  if (window.__LM_SHELL_NOTICES__) return;\n"
         "  Object.defineProperty(window, '__LM_SHELL_NOTICES__', {\n    value: Object.freeze([" +
         list +
         "]),\n    writable: false,\n    configurable: false,\n    enumerable: false,\n  });\n"
         "})();\n";
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
  return "window.__LM_IPC__ && window.__LM_IPC__.__deliver(" + json::quote(event) + ", " +
         std::string(payload_json) + ");";
}

void connect_bridge(WebKitUserContentManager* ucm, WindowRecord* window) {
  std::string signal = "script-message-with-reply-received::" + std::string(kBridgeChannel);
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_message), window);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm, std::string(kBridgeChannel).c_str(), std::string(kBridgeWorld).c_str());
}

} // namespace lm::platform::gtk::internal
