#include "platform/linux/secret_credential_store.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The item calls by object path (secret-paths.h).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "base/log.h"
#include "platform/linux/session_bus.h"

namespace lm::platform {
namespace {

// clang-format off
const SecretSchema kSchema = {
    "org.loamstead.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};  // reserved
// clang-format on

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct HashUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

constexpr std::string_view kLogTarget = "loamstead_shell";

// What a user without a Secret Service does about it.
constexpr std::string_view kGetProvider =
    "install one, such as gnome-keyring (sudo apt install gnome-keyring), KeePassXC with its "
    "Secret Service integration on, or KDE Wallet, then try again";

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The main context the Secret Service's objects are made on, as the calling thread's own for the
// length of each call, and run once the call is done. A bus object keeps its signal subscriptions
// on the context it was made on, and at its release the subscriptions are undone by tasks posted
// there: made on the process's default context, which lm-invoke never runs, each lookup left
// those tasks (and what they hold) behind for good.
// One thread at a time has it (every store shares it).
class CallContext {
public:
  CallContext() : lock_(mutex()) { g_main_context_push_thread_default(context()); }
  ~CallContext() {
    // What is ready now, and no more: a bounded run, never a wait.
    for (int i = 0; i < 10000 && g_main_context_iteration(context(), FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context());
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static GMainContext* context() {
    static GMainContext* const c = g_main_context_new();
    return c;
  }
  std::unique_lock<std::mutex> lock_;
};

tl::unexpected<Error> unavailable(std::string_view what, GError* error) {
  GErrorPtr owned(error);
  std::string cause(what);
  if (error != nullptr) {
    cause += ": ";
    cause += error->message;
  }
  return fail(ErrorCode::kUnavailable, "credential store: ", cause);
}

tl::unexpected<Error> failed(std::string_view step, GError* error) {
  GErrorPtr owned(error);
  std::string cause = error != nullptr ? error->message : "unknown error";
  return fail(ErrorCode::kIo, "credential store: ", step, ": ", cause);
}

// D-Bus's own words for "nobody provides the name" ("The name org.freedesktop.secrets was not
// provided by any .service files") tell a user nothing; this says what is missing.
bool no_provider(const GError* error) {
  return error != nullptr && error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
          error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

std::string collection_name(SecretCollection* collection) {
  std::unique_ptr<gchar, decltype(&g_free)> label(secret_collection_get_label(collection), g_free);
  std::string out = "the \"";
  out += label && label.get()[0] != '\0' ? label.get() : "default";
  out += "\" keyring";
  return out;
}

// Asks the Secret Service to unlock `collection`: its Unlock call hands back a prompt, which the
// service shows when asked to (its own password dialog); the answer comes as the prompt's
// Completed signal, waited for on a main context of this call's own. When `timeout` passes first
// the prompt is dismissed. (The D-Bus calls are made here rather than through libsecret's unlock,
// whose cancellation never completes the call.)
enum class UnlockOutcome { kUnlocked, kDeclined, kTimedOut };
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

bool lists(GVariant* paths, const char* path) {
  GVariantIter iter;
  g_variant_iter_init(&iter, paths);
  const gchar* each = nullptr;
  while (g_variant_iter_next(&iter, "&o", &each)) {
    if (g_strcmp0(each, path) == 0) return true;
  }
  return false;
}

[[nodiscard]] Result<UnlockOutcome> unlock(SecretService* service, SecretCollection* collection,
                                           std::chrono::milliseconds timeout) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
  const gchar* name = g_dbus_proxy_get_name(proxy);
  std::unique_ptr<gchar, decltype(&g_free)> owner(g_dbus_proxy_get_name_owner(proxy), g_free);
  const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  const gchar* const paths[] = {path, nullptr};
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, name, kServicePath, kServiceInterface, "Unlock",
      g_variant_new("(@ao)", g_variant_new_objv(paths, -1)), G_VARIANT_TYPE("(aoo)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!reply) return unavailable("unlocking the default keyring", error);
  VariantPtr unlocked(g_variant_get_child_value(reply.get(), 0));
  if (lists(unlocked.get(), path)) return UnlockOutcome::kUnlocked;
  const gchar* prompt = nullptr;
  g_variant_get_child(reply.get(), 1, "&o", &prompt);
  if (prompt == nullptr || g_strcmp0(prompt, "/") == 0) return UnlockOutcome::kDeclined;

  struct Wait {
    bool completed = false;
    bool timed_out = false;
    bool dismissed = true;
    bool listed = false;
    bool released = false; // the subscription's last reference to `wait` is gone
    const gchar* path = nullptr;
  } wait;
  wait.path = path;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, owner.get(), kPromptInterface, "Completed", prompt, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
        gboolean dismissed = TRUE;
        GVariant* result = nullptr;
        g_variant_get(parameters, "(bv)", &dismissed, &result);
        w->dismissed = dismissed != FALSE;
        if (result != nullptr) {
          w->listed = g_variant_is_of_type(result, G_VARIANT_TYPE("ao")) && lists(result, w->path);
          g_variant_unref(result);
        }
        w->completed = true;
      },
      &wait, [](gpointer data) { static_cast<Wait*>(data)->released = true; });
  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<Wait*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &wait, nullptr);
  g_source_attach(timer, context);
  // The window to put the dialog over is not named: the service shows it on its own.
  VariantPtr shown(g_dbus_connection_call_sync(bus, name, prompt, kPromptInterface, "Prompt",
                                               g_variant_new("(s)", ""), nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!shown) {
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    while (!wait.released) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return unavailable("showing the keyring's unlock prompt", error);
  }
  while (!wait.completed && !wait.timed_out) g_main_context_iteration(context, TRUE);
  if (!wait.completed) {
    // Nobody answered: the dialog is taken down rather than left for a call that has given up.
    VariantPtr dismissed(g_dbus_connection_call_sync(bus, name, prompt, kPromptInterface, "Dismiss",
                                                     nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                     nullptr, nullptr));
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  // The subscription lets go of `wait` on this context; nothing of it is left for a context that
  // nobody runs.
  while (!wait.released) g_main_context_iteration(context, TRUE);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!wait.completed) return UnlockOutcome::kTimedOut;
  return !wait.dismissed && wait.listed ? UnlockOutcome::kUnlocked : UnlockOutcome::kDeclined;
}

} // namespace

struct SecretCredentialStore::Collection {
  GPtr<SecretService> service;
  std::string path;
  GPtr<SecretCollection> ptr; // made only when asked for, or to unlock the keyring
};

namespace {

constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";

// A call on the Secret Service's connection, made directly: an object of libsecret's per object
// would cost a name-owner lookup, a match rule and a property fetch, a round trip each, before
// its one call. A remote error's D-Bus name is taken off its message.
// `locked`, when given, tells whether the error is the service's refusal of a locked item.
VariantPtr call_service(SecretService* service, const char* path, const char* interface,
                        const char* method, GVariant* parameters, const GVariantType* reply_type,
                        GError** error, bool* locked = nullptr) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  VariantPtr reply(g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path, interface, method,
      parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
  if (!reply && *error != nullptr) {
    if (locked != nullptr) {
      std::unique_ptr<gchar, decltype(&g_free)> name(g_dbus_error_get_remote_error(*error), g_free);
      *locked = g_error_matches(*error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                g_strcmp0(name.get(), "org.freedesktop.Secret.Error.IsLocked") == 0;
    }
    g_dbus_error_strip_remote_error(*error);
  }
  return reply;
}

// The object path of the default keyring ("/" when there is none).
[[nodiscard]] Result<std::string> default_path(SecretService* service) {
  GError* error = nullptr;
  VariantPtr reply =
      call_service(service, kServicePath, kServiceInterface, "ReadAlias",
                   g_variant_new("(s)", SECRET_COLLECTION_DEFAULT), G_VARIANT_TYPE("(o)"), &error);
  if (!reply) return unavailable("default keyring", error);
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return std::string(path);
}

// Whether the keyring at `path` is locked, asked of the service each time (the user may have
// locked it since the last call).
[[nodiscard]] Result<bool> locked(SecretService* service, const std::string& path) {
  GError* error = nullptr;
  VariantPtr reply = call_service(service, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kCollectionInterface, "Locked"),
                                  G_VARIANT_TYPE("(v)"), &error);
  if (!reply) return unavailable("default keyring", error);
  VariantPtr value;
  {
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    value.reset(inner);
  }
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
    return unavailable("default keyring: its Locked property is not a boolean", nullptr);
  return g_variant_get_boolean(value.get()) != FALSE;
}

} // namespace

// The default keyring, unlocked: a locked one is unlocked by the user through the Secret
// Service's prompt first. Its libsecret object is made when `with_object` asks for it (to store
// an item in it) or to unlock it; a lookup needs its path only.
Result<SecretCredentialStore::Collection>
SecretCredentialStore::unlocked_default_collection(bool with_object) {
  if (!session_bus_configured()) {
    return unavailable(
        "no session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no Secret Service can be "
        "reached; run Loamstead in a desktop session",
        nullptr);
  }
  GError* error = nullptr;
  GPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) {
    if (no_provider(error)) {
      g_error_free(error);
      return unavailable("no Secret Service is running in this session (no program provides "
                         "org.freedesktop.secrets); " +
                             std::string(kGetProvider),
                         nullptr);
    }
    return unavailable("no Secret Service", error);
  }
  Result<std::string> alias = default_path(service.get());
  if (!alias) return tl::unexpected(alias.error());
  if (*alias == "/") {
    return unavailable("the Secret Service has no default keyring; create one (for example in "
                       "Passwords and Keys, seahorse) and try again",
                       nullptr);
  }
  Collection found{std::move(service), std::move(*alias), nullptr};
  LM_TRY_ASSIGN(const bool is_locked, locked(found.service.get(), found.path));
  if (!is_locked && !with_object) {
    declined_at_.reset();
    return found;
  }
  found.ptr.reset(secret_collection_new_for_dbus_path_sync(
      found.service.get(), found.path.c_str(), SECRET_COLLECTION_NONE, nullptr, &error));
  if (!found.ptr) return unavailable("default keyring", error);
  SecretCollection* collection = found.ptr.get();
  if (!is_locked) {
    declined_at_.reset();
    return found;
  }
  const std::string name = collection_name(collection);
  const auto now = std::chrono::steady_clock::now();
  if (declined_at_ && now - *declined_at_ < options_.quiet_after_decline)
    return fail(ErrorCode::kUnavailable, declined_text_);
  log::info(kLogTarget,
            {{"message", "asking the Secret Service to unlock the keyring"}, {"keyring", name}});
  LM_TRY_ASSIGN(UnlockOutcome outcome,
                unlock(found.service.get(), collection, options_.prompt_timeout));
  if (outcome == UnlockOutcome::kUnlocked) {
    declined_at_.reset();
    return found;
  }
  declined_text_ = "credential store: " + name + " is locked: ";
  declined_text_ += outcome == UnlockOutcome::kTimedOut
                        ? "its unlock prompt was not answered in time"
                        : "it was not unlocked (the unlock prompt was dismissed or could not "
                          "be shown)";
  declined_text_ += "; unlock it with your keyring's password when asked, or in Passwords and "
                    "Keys (seahorse), then try again";
  declined_at_ = std::chrono::steady_clock::now();
  log::warn(kLogTarget, {{"message", "keyring not unlocked"}, {"error", declined_text_}});
  return fail(ErrorCode::kUnavailable, declined_text_);
}

namespace {

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service,
                                                  const std::string& account) {
  return std::unique_ptr<GHashTable, HashUnref>(secret_attributes_build(
      &kSchema, "service", service.c_str(), "account", account.c_str(), nullptr));
}

// The object paths of the items of the keyring at `path` with these attributes, locked ones too.
// The search is asked of the keyring directly: libsecret's own search calls keep each reply
// (about 200 bytes, an object path per item found) for good.
[[nodiscard]] Result<std::vector<std::string>> search(SecretService* secrets,
                                                      const std::string& path,
                                                      const std::string& service,
                                                      const std::string& account) {
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
  g_variant_builder_add(&attrs, "{ss}", "xdg:schema", kSchema.name);
  GError* error = nullptr;
  VariantPtr reply = call_service(secrets, path.c_str(), kCollectionInterface, "SearchItems",
                                  g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(ao)"), &error);
  if (!reply) return failed("search", error);
  std::vector<std::string> items;
  GVariantIter iter;
  VariantPtr paths(g_variant_get_child_value(reply.get(), 0));
  g_variant_iter_init(&iter, paths.get());
  const gchar* item = nullptr;
  while (g_variant_iter_next(&iter, "&o", &item)) items.emplace_back(item);
  return items;
}

} // namespace

Result<std::optional<Secret>> SecretCredentialStore::get(std::string_view service,
                                                         std::string_view account) {
  std::lock_guard lock(mutex_);
  const CallContext context; // declared before the objects of the call: run after their release
  LM_TRY_ASSIGN(Collection collection, unlocked_default_collection(false));
  LM_TRY_ASSIGN(auto items, search(collection.service.get(), collection.path, std::string(service),
                                   std::string(account)));
  const gchar* session = secret_service_get_session_dbus_path(collection.service.get());
  if (session == nullptr) return unavailable("no Secret Service session", nullptr);
  for (const std::string& path : items) {
    // The item's secret asked of the item directly, in the service's session (libsecret's call
    // by path keeps about 850 bytes of every reply for good).
    GError* error = nullptr;
    bool item_locked = false;
    VariantPtr reply = call_service(collection.service.get(), path.c_str(), kItemInterface,
                                    "GetSecret", g_variant_new("(o)", session),
                                    G_VARIANT_TYPE("((oayays))"), &error, &item_locked);
    if (!reply) {
      // A locked item is skipped rather than prompted for.
      if (item_locked) {
        g_error_free(error);
        continue;
      }
      return failed("search", error);
    }
    VariantPtr encoded(g_variant_get_child_value(reply.get(), 0));
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_service_decode_dbus_secret(collection.service.get(), encoded.get()));
    if (!value) return failed("search: the secret could not be decoded", nullptr);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<Secret>(Secret(reinterpret_cast<const std::uint8_t*>(bytes), length));
  }
  return std::optional<Secret>{};
}

void SecretCredentialStore::prepare() {
  if (!session_bus_configured()) return;
  std::lock_guard lock(mutex_);
  const CallContext context; // declared before the objects of the call: run after their release
  GError* error = nullptr;
  // The service stays connected for the process (libsecret keeps it), its session open.
  GPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) {
    g_clear_error(&error);
    return;
  }
  g_free(secret_service_read_alias_dbus_path_sync(service.get(), SECRET_COLLECTION_DEFAULT, nullptr,
                                                  &error));
  g_clear_error(&error);
}

Result<void> SecretCredentialStore::put(std::string_view service, std::string_view account,
                                        std::string_view secret) {
  std::lock_guard lock(mutex_);
  const CallContext context; // declared before the objects of the call: run after their release
  LM_TRY_ASSIGN(Collection collection, unlocked_default_collection(true));
  std::string service_text(service);
  std::string account_text(account);
  auto attrs = attributes(service_text, account_text);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  std::string label = service_text + " " + account_text;
  GError* error = nullptr;
  GPtr<SecretItem> item(secret_item_create_sync(collection.ptr.get(), &kSchema, attrs.get(),
                                                label.c_str(), value.get(),
                                                SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
  if (!item) return failed("store", error);
  return {};
}

Result<bool> SecretCredentialStore::erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  const CallContext context; // declared before the objects of the call: run after their release
  LM_TRY_ASSIGN(Collection collection, unlocked_default_collection(false));
  LM_TRY_ASSIGN(auto items, search(collection.service.get(), collection.path, std::string(service),
                                   std::string(account)));
  bool removed = false;
  for (const std::string& path : items) {
    GError* error = nullptr;
    GPtr<SecretItem> item(secret_item_new_for_dbus_path_sync(collection.service.get(), path.c_str(),
                                                             SECRET_ITEM_NONE, nullptr, &error));
    if (!item || !secret_item_delete_sync(item.get(), nullptr, &error)) {
      if (error != nullptr) g_dbus_error_strip_remote_error(error);
      return failed("delete", error);
    }
    removed = true;
  }
  return removed;
}

} // namespace lm::platform
