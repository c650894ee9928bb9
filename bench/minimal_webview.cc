// The baseline of the start-up benchmark: the least a WebKitGTK program does to show the same
// page from the same scheme and embedded table (no native bridge, no states, no plugins), its web
// content in WebKit's sandbox as the program's is. So that the page draws what it draws in the
// program, a page script stands in for the bridge and answers the page's four calls at once with
// what the program answers on a machine without a TPM or a paired folder (the benchmark checks
// that both pages show the same). It waits for the page to report ready, saves a snapshot and the
// page's text like the program's screenshot mode, and exits.
//
//   lm-minimal-webview <out.png>
#include <cstdio>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/internal/ready_check.h"
#include "platform/web_assets.h"

namespace {

lm::platform::AssetStore* g_store = nullptr;
std::string g_png;
int g_saving = 0; // the snapshot and the page's text still being saved

// The page's calls answered in the page itself, as the program's commands answer them.
constexpr const char* kAnswers = R"JS((function () {
  const answers = {
    'get_env_config': { ok: { API_BASE_URL: 'https://api.loamstead.app', ENVIRONMENT: 'production',
      GOOGLE_CLIENT_ID: '582047193615-p3r8t1w6y9u2i5o7a4s0d2f6g8h1j3k5.apps.googleusercontent.com',
      IS_DESKTOP: true, WEB_APP_URL: 'https://app.loamstead.app' } },
    'device_factor_public_key': { ok: { publicKeyJwk: '{"kty":"EC","crv":"P-256","x":"","y":""}',
      kind: 'tauri_tpm', fingerprint: '00000000000000000000000000000000', hardwareBacked: false } },
    'fs_stat': { err: { code: 'CONFINEMENT_VIOLATION', message: 'no paired root bound',
      failure_reason: 'no paired root bound' } },
    'plugin:deep-link|get_current': { ok: null },
  };
  window.__LM_IPC__ = Object.freeze({
    invoke: (cmd) => {
      const a = answers[cmd];
      if (a === undefined) return Promise.reject('command ' + cmd + ' not found');
      return 'ok' in a ? Promise.resolve(a.ok) : Promise.reject(a.err);
    },
    listen: () => () => {},
  });
})();)JS";

void saved_one() {
  if (--g_saving == 0) gtk_main_quit();
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const lm::platform::EmbeddedFile* f = g_store->find(path);
  if (f == nullptr) f = g_store->find("/index.html");
  auto* body = new std::vector<std::uint8_t>(f->unpacked_size);
  std::size_t size = body->size();
  BrotliDecoderDecompress(f->brotli.size(), f->brotli.data(), &size, body->data());
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  std::string type = lm::platform::mime_type_for(path).data();
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (surface != nullptr) {
    cairo_surface_write_to_png(surface, g_png.c_str());
    cairo_surface_destroy(surface);
  }
  saved_one();
}

void on_text(GObject* source, GAsyncResult* result, gpointer) {
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (value != nullptr) {
    char* text = jsc_value_to_string(value);
    if (FILE* out = std::fopen((g_png + ".txt").c_str(), "w")) {
      (void)std::fprintf(out, "%s\n", text != nullptr ? text : "");
      (void)std::fclose(out);
    }
    g_free(text);
    g_object_unref(value);
  }
  saved_one();
}

void poll_ready(WebKitWebView* view);

void on_state(GObject* source, GAsyncResult* result, gpointer) {
  auto* view = WEBKIT_WEB_VIEW(source);
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, nullptr);
  bool ready = false;
  if (value != nullptr) {
    char* text = jsc_value_to_string(value);
    ready = text != nullptr && std::string(text) == "ready";
    g_free(text);
    g_object_unref(value);
  }
  if (ready) {
    g_saving = 2;
    webkit_web_view_evaluate_javascript(view, "document.body ? document.body.innerText : ''", -1,
                                        nullptr, nullptr, nullptr, on_text, nullptr);
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, nullptr);
    return;
  }
  // The check has waited already; one that could not run is tried again in a tenth of a second.
  if (value != nullptr) {
    poll_ready(view);
    return;
  }
  g_timeout_add(
      100,
      [](gpointer v) -> gboolean {
        poll_ready(WEBKIT_WEB_VIEW(v));
        return G_SOURCE_REMOVE;
      },
      view);
}

void poll_ready(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(view, lm::platform::gtk::internal::kReadyWait, -1,
                                                 nullptr, nullptr, nullptr, nullptr, on_state,
                                                 nullptr);
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) poll_ready(view);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lm-minimal-webview <out.png>\n");
    return 2;
  }
  g_png = argv[1];
  gtk_init(&argc, &argv);
  lm::platform::AssetStore store(lm::web::embedded_assets());
  g_store = &store;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "lm-app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "lm-app");
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  const char* allow[] = {"lm-app://localhost/*", nullptr};
  WebKitUserScript* answers =
      webkit_user_script_new(kAnswers, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(scripts, answers);
  webkit_user_script_unref(answers);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", scripts, nullptr));
  g_object_unref(scripts);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "lm-app://localhost/index.html");
  gtk_main();
  return 0;
}
