#include "platform/linux/secret_credential_store.h"

#include <memory>
#include <mutex>
#include <string>

#include <libsecret/secret.h>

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
struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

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
  std::string cause(what);
  if (error != nullptr) {
    cause += ": ";
    cause += error->message;
    g_error_free(error);
  }
  return fail(ErrorCode::kUnavailable, "credential store: ", cause);
}

tl::unexpected<Error> failed(std::string_view step, GError* error) {
  std::string cause = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return fail(ErrorCode::kIo, "credential store: ", step, ": ", cause);
}

// The default keyring, checked to be present and unlocked: storing into (or reading from) a locked
// keyring would put up an unlock prompt and block until someone answers it.
Result<GPtr<SecretCollection>> unlocked_default_collection() {
  if (!session_bus_configured())
    return unavailable("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)", nullptr);
  GError* error = nullptr;
  GPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return unavailable("no Secret Service", error);
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) return unavailable("default keyring", error);
  if (!collection) return unavailable("the Secret Service has no default keyring", nullptr);
  if (secret_collection_get_locked(collection.get())) {
    return unavailable("the default keyring is locked", nullptr);
  }
  return collection;
}

std::unique_ptr<GHashTable, HashUnref> attributes(const std::string& service,
                                                  const std::string& account) {
  return std::unique_ptr<GHashTable, HashUnref>(secret_attributes_build(
      &kSchema, "service", service.c_str(), "account", account.c_str(), nullptr));
}

Result<std::unique_ptr<GList, ListFree>> search(SecretCollection* collection,
                                                const std::string& service,
                                                const std::string& account, bool load_secrets) {
  auto attrs = attributes(service, account);
  // No SECRET_SEARCH_UNLOCK: a locked item is skipped rather than prompted for.
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                              (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GError* error = nullptr;
  GList* found =
      secret_collection_search_sync(collection, &kSchema, attrs.get(), flags, nullptr, &error);
  if (error != nullptr) {
    g_list_free_full(found, g_object_unref);
    return failed("search", error);
  }
  return std::unique_ptr<GList, ListFree>(found);
}

} // namespace

Result<std::optional<Secret>> SecretCredentialStore::get(std::string_view service,
                                                         std::string_view account) {
  std::lock_guard lock(mutex_);
  const CallContext context; // declared before the objects of the call: run after their release
  LM_TRY_ASSIGN(auto collection, unlocked_default_collection());
  LM_TRY_ASSIGN(auto items,
                search(collection.get(), std::string(service), std::string(account), true));
  for (GList* it = items.get(); it != nullptr; it = it->next) {
    auto* item = static_cast<SecretItem*>(it->data);
    std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<Secret>(Secret(reinterpret_cast<const std::uint8_t*>(bytes), length));
  }
  return std::optional<Secret>{};
}

Result<void> SecretCredentialStore::put(std::string_view service, std::string_view account,
                                        std::string_view secret) {
  std::lock_guard lock(mutex_);
  const CallContext context; // declared before the objects of the call: run after their release
  LM_TRY_ASSIGN(auto collection, unlocked_default_collection());
  std::string service_text(service);
  std::string account_text(account);
  auto attrs = attributes(service_text, account_text);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  std::string label = service_text + " " + account_text;
  GError* error = nullptr;
  GPtr<SecretItem> item(secret_item_create_sync(collection.get(), &kSchema, attrs.get(),
                                                label.c_str(), value.get(),
                                                SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
  if (!item) return failed("store", error);
  return {};
}

Result<bool> SecretCredentialStore::erase(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  const CallContext context; // declared before the objects of the call: run after their release
  LM_TRY_ASSIGN(auto collection, unlocked_default_collection());
  LM_TRY_ASSIGN(auto items,
                search(collection.get(), std::string(service), std::string(account), false));
  bool removed = false;
  for (GList* it = items.get(); it != nullptr; it = it->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(it->data), nullptr, &error)) {
      return failed("delete", error);
    }
    removed = true;
  }
  return removed;
}

} // namespace lm::platform
