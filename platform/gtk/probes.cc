// What tests and embedders ask of a running shell: the address a window shows, a script run in
// its page, a snapshot, the pending save dialogs and whether the web sandbox is on.
#include <memory>

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk {

using internal::guarded;

bool GtkShell::finished() const {
  return impl_->stopped;
}

std::size_t GtkShell::pending_save_dialogs() const {
  return impl_->save_dialogs.size();
}

bool GtkShell::web_sandbox_enabled() const {
  return impl_->web_context != nullptr &&
         webkit_web_context_get_sandbox_enabled(impl_->web_context);
}

std::vector<std::string> GtkShell::web_data_folders() const {
  if (impl_->web_context == nullptr) return {};
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(impl_->web_context);
  if (manager == nullptr || webkit_website_data_manager_is_ephemeral(manager)) return {};
  std::vector<std::string> out;
  for (const char* dir : {webkit_website_data_manager_get_base_data_directory(manager),
                          webkit_website_data_manager_get_base_cache_directory(manager)}) {
    if (dir != nullptr) out.emplace_back(dir);
  }
  return out;
}

std::string GtkShell::page_url(std::string_view label) {
  internal::WindowRecord* w = impl_->find(label);
  if (w == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri == nullptr ? std::string() : std::string(uri);
}

namespace {

struct PendingJs {
  std::function<void(Result<std::string>)> done;
};

void on_js_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingJs> pending(static_cast<PendingJs*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    guarded("page call",
            [&] { pending->done(fail(ErrorCode::kProtocol, "page script: ", message)); });
    return;
  }
  std::string json = "null";
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text != nullptr) {
      json = text;
      g_free(text);
    }
  }
  g_object_unref(value);
  guarded("page call", [&] { pending->done(std::move(json)); });
}

struct PendingSnapshot {
  std::string path;
  std::function<void(Result<void>)> done;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    guarded("snapshot", [&] { pending->done(fail(ErrorCode::kIo, "snapshot: ", message)); });
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, pending->path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    guarded("snapshot", [&] {
      pending->done(fail(ErrorCode::kIo, "snapshot: write ", pending->path, ": ",
                         cairo_status_to_string(status)));
    });
    return;
  }
  guarded("snapshot", [&] { pending->done({}); });
}

void call_script(WebKitWebView* view, const std::string& body,
                 std::function<void(Result<std::string>)> done) {
  auto* pending = new PendingJs{std::move(done)};
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
      "lm-app://localhost/__native__.js", nullptr, on_js_finished, pending);
}

} // namespace

void GtkShell::call_in_page(std::string_view label, const std::string& body,
                            std::function<void(Result<std::string>)> done) {
  internal::WindowRecord* w = impl_->find(label);
  if (w == nullptr) {
    done(fail(ErrorCode::kNotFound, "no window labelled ", label));
    return;
  }
  if (!w->has_document) {
    w->awaiting_document.emplace_back([view = w->view, label = std::string(label), body,
                                       done = std::move(done)](bool shown) mutable {
      if (!shown) {
        done(fail(ErrorCode::kNotFound, "the window labelled ", label,
                  " closed before its page was shown"));
        return;
      }
      call_script(view, body, std::move(done));
    });
    return;
  }
  call_script(w->view, body, std::move(done));
}

void GtkShell::snapshot_png(std::string_view label, std::string path,
                            std::function<void(Result<void>)> done) {
  internal::WindowRecord* w = impl_->find(label);
  if (w == nullptr) {
    done(fail(ErrorCode::kNotFound, "no window labelled ", label));
    return;
  }
  auto* pending = new PendingSnapshot{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, pending);
}

} // namespace lm::platform::gtk
