#include "platform/gtk/gtk_shell.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/json/json.h"
#include "base/log.h"
#include "platform/gtk/internal/shell_impl.h"
#include "platform/navigation_policy.h"

namespace lm::platform::gtk {
namespace {

using internal::WindowRecord;
using platform::NavigationStep;

constexpr std::string_view kLogTarget = "loamstead_shell";

std::string random_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Every GLib callback catches everything: nothing may unwind through C frames.
template <class F>
void guarded(std::string_view where, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error(kLogTarget, {{"message", std::string(where) + " failed"}, {"error", e.what()}});
  } catch (...) {
    log::error(kLogTarget, {{"message", std::string(where) + " failed"}});
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("close request", [&] { w->shell->raise(*w, WindowEventKind::kCloseRequested); });
  return FALSE;  // the window closes as usual afterwards
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("window destroyed", [&] { w->shell->forget(w); });
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("window configure", [&] {
    bool resized = e->width != w->width || e->height != w->height;
    bool moved = e->x != w->x || e->y != w->y;
    w->width = e->width, w->height = e->height, w->x = e->x, w->y = e->y;
    if (resized) w->shell->raise(*w, WindowEventKind::kResized);
    if (moved) w->shell->raise(*w, WindowEventKind::kMoved);
  });
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("window focus", [&] { w->shell->raise(*w, WindowEventKind::kFocused); });
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("window focus", [&] { w->shell->raise(*w, WindowEventKind::kUnfocused); });
  return FALSE;
}

// Top-level navigation stays on the application's origin: a dropped file or a followed link
// must not put foreign content into a window that holds the bridge (the rules and why they are
// asked at two moments: platform/navigation_policy.h). New windows are never opened by the page
// itself (the opener plugin hands such links to the system).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  NavigationStep step = NavigationStep::kRequest;
  const char* uri = nullptr;
  bool redirect = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    step = NavigationStep::kNewWindow;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    redirect = webkit_navigation_action_is_redirect(action);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    step = webkit_response_policy_decision_is_main_frame_main_resource(response) ? NavigationStep::kTopFrameResponse
                                                                                 : NavigationStep::kFrameResponse;
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  } else {
    return FALSE;
  }
  if (navigation_admitted(step, uri == nullptr ? "" : uri, kAppOrigin, w->shell->frame_origins)) return FALSE;
  log::warn(kLogTarget, {{"message", "navigation off the application origin refused"}, {"window", w->label}});
  webkit_policy_decision_ignore(decision);
  if (redirect) {
    // A refused redirect can leave a load hanging in a web process of its own, with the page
    // no longer answering: stop every load of the view, the shown page stays.
    WebKitWebView* view = w->view;
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer v) -> gboolean {
      webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(v));
      return G_SOURCE_REMOVE;
    }, g_object_ref(view), g_object_unref);
  }
  return TRUE;
}

// The bridge and the page scripts belong to the document the top frame shows, not to the
// address it is loading: only a committed document counts.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  guarded("page load", [&] {
    const char* uri = webkit_web_view_get_uri(view);
    w->committed_url = uri == nullptr ? "" : uri;
    if (!is_app_url(w->committed_url)) {
      // Nothing but the application's pages belongs in the window: put the page back.
      log::warn(kLogTarget, {{"message", "a foreign document replaced the page; loading it again"}, {"window", w->label}});
      w->committed_url.clear();
      w->shell->load_page(*w);
    }
  });
}

// A web process that ends under the page (a crash, for one after a redirect to file:) leaves a
// dead window: the page is loaded again, unless it keeps ending (three times in a minute).
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("web process ended", [&] {
    w->committed_url.clear();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || w->shell->stopped) return;
    auto now = std::chrono::steady_clock::now();
    std::erase_if(w->process_restarts, [&](auto t) { return now - t > std::chrono::minutes(1); });
    if (w->process_restarts.size() >= 3) {
      log::error(kLogTarget, {{"message", "the page's web process keeps ending; not loading it again"}, {"window", w->label}});
      return;
    }
    w->process_restarts.push_back(now);
    log::warn(kLogTarget, {{"message", "the page's web process ended; loading the page again"}, {"window", w->label}});
    w->shell->load_page(*w);
  });
}

// A top-level load that fails (a host that does not answer, a redirect the policy stops) must
// not replace the application with an error page: the shown page stays, or comes back.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  bool handled = false;
  guarded("page load", [&] {
    std::string_view failing = failing_uri == nullptr ? "" : failing_uri;
    if (is_app_url(failing) && !is_app_url(w->committed_url)) return;  // the application's own page failed
    handled = true;
    log::warn(kLogTarget, {{"message", "a page load failed; the application page stays"}, {"window", w->label}});
    if (!is_app_url(w->committed_url)) w->shell->load_page(*w);
  });
  return handled ? TRUE : FALSE;
}

// Downloads: nothing is written until the user has chosen where, in a save dialog; closing the
// dialog (or the program) cancels the download. WebKit would otherwise save every attachment
// into the downloads folder unasked.
struct SaveRequest {
  GtkShell::Impl* shell = nullptr;
  WebKitDownload* download = nullptr;  // a reference of its own
  bool decided = false;
};

void on_save_dialog_destroyed(GtkWidget* dialog, gpointer data) {
  std::unique_ptr<SaveRequest> request(static_cast<SaveRequest*>(data));
  auto& open = request->shell->save_dialogs;
  open.erase(std::remove(open.begin(), open.end(), dialog), open.end());
  if (!request->decided) webkit_download_cancel(request->download);
  g_object_unref(request->download);
}

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<SaveRequest*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) {
      // The dialog has asked before replacing a file.
      webkit_download_set_allow_overwrite(request->download, TRUE);
      webkit_download_set_destination(request->download, path);
      request->decided = true;
      g_free(path);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* shell = static_cast<GtkShell::Impl*>(data);
  bool asked = false;
  guarded("download", [&] {
    GtkWindow* parent = nullptr;
    WebKitWebView* view = webkit_download_get_web_view(download);
    for (auto& [label, w] : shell->windows_by_label) {
      if (w->view == view) parent = GTK_WINDOW(w->window);
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Save file", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gchar* name = g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested : "download");
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name);
    g_free(name);
    auto* request = new SaveRequest{shell, WEBKIT_DOWNLOAD(g_object_ref(download)), false};
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), request);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_save_dialog_destroyed), request);
    shell->save_dialogs.push_back(dialog);
    log::info(kLogTarget, {{"message", "download waits for the user to choose where"}});
    gtk_widget_show(dialog);
    asked = true;
  });
  if (!asked) webkit_download_cancel(download);
  return TRUE;  // the destination comes from the dialog, or the download is cancelled
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// The web content process runs in WebKit's sandbox (bubblewrap, with a D-Bus proxy) wherever
// that can start; a trial run of bubblewrap with the namespaces it needs tells. Where it cannot
// (no user namespaces, the tools missing), the program starts anyway and says so once.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

bool sandbox_can_start(std::string& why) {
  for (const char* tool : {kBubblewrap, kDbusProxy}) {
    if (!g_file_test(tool, G_FILE_TEST_IS_EXECUTABLE)) {
      why = std::string(tool) + " is not installed";
      return false;
    }
  }
  // Inside its own network namespace the web process reaches an X server only through the
  // socket file of its display, not the abstract socket others use.
  const char* display = g_getenv("DISPLAY");
  if (display != nullptr && display[0] == ':' && g_getenv("WAYLAND_DISPLAY") == nullptr) {
    std::string number(display + 1);
    number = number.substr(0, number.find('.'));
    std::string socket = "/tmp/.X11-unix/X" + number;
    if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
      why = "the display's socket " + socket + " is missing";
      return false;
    }
  }
  const char* argv[] = {kBubblewrap, "--ro-bind", "/", "/", "--unshare-user-try", "--unshare-pid",
                        "--unshare-ipc", "--unshare-uts", "--unshare-net", "--die-with-parent",
                        "--", "/bin/true", nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                              nullptr, nullptr, &err, &status, &error);
  bool ok = ran && g_spawn_check_wait_status(status, nullptr);
  if (!ok) {
    std::string cause = error != nullptr ? error->message : (err != nullptr ? err : "");
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    why = "bubblewrap cannot create its namespaces" + (cause.empty() ? std::string() : ": " + cause);
  }
  if (error != nullptr) g_error_free(error);
  g_free(err);
  return ok;
}

void configure_sandbox(WebKitWebContext* context) {
  std::string why;
  if (sandbox_can_start(why)) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return;
  }
  std::fprintf(stderr, "loamstead: web content runs without its sandbox: %s\n", why.c_str());
  log::warn(kLogTarget, {{"message", "web content sandbox off"}, {"cause", why}});
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

Result<std::string> app_page_url(std::string_view relative) {
  if (relative.find("://") != std::string_view::npos || relative.starts_with("//")) {
    return fail(ErrorCode::kInvalidArgument, "window page must be app-relative: ", relative);
  }
  for (char c : relative) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '\\') {
      return fail(ErrorCode::kInvalidArgument, "window page must be app-relative: ", relative);
    }
  }
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(relative);
}

bool is_app_url(std::string_view url) { return url_has_origin(url, kAppOrigin); }

// ---- Impl: windows ----

WindowRecord* GtkShell::Impl::find(std::string_view label) {
  auto it = windows_by_label.find(label);
  return it == windows_by_label.end() ? nullptr : it->second.get();
}

Result<void> GtkShell::Impl::create_window(const WindowSettings& s) {
  if (find(s.label) != nullptr) return fail(ErrorCode::kConflict, "a window labelled ", s.label, " exists already");
  LM_TRY_ASSIGN(std::string url, app_page_url(s.url));
  if (s.label.empty()) return fail(ErrorCode::kInvalidArgument, "a window needs a label");

  auto record = std::make_unique<WindowRecord>();
  WindowRecord* w = record.get();
  w->label = s.label;
  w->url = url;
  w->shell = this;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(s.width), static_cast<int>(s.height));
  gtk_window_set_resizable(GTK_WINDOW(win), s.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), s.decorations);
  gtk_window_set_deletable(GTK_WINDOW(win), s.closable);
  gtk_window_set_keep_above(GTK_WINDOW(win), s.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(win), s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), s.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(win), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), s.focus);
  if (s.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (s.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (s.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const char* allow[] = {"lm-app://localhost/*", nullptr};
  auto add_script = [&](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr)
            : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  const std::string world(internal::kBridgeWorld);
  add_script(internal::bridge_channel_script(token), world.c_str());
  add_script(internal::bridge_page_script(), nullptr);
  for (const std::string& source : page_scripts) add_script(source, nullptr);
  internal::connect_bridge(ucm, w);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (g_getenv("LM_SHELL_CONSOLE") != nullptr) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "create", G_CALLBACK(on_create_web_view), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), w);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  w->window = win;
  w->view = view;
  windows_by_label.emplace(w->label, std::move(record));
  // Observers (the window-state plugin) place the window before it is first shown.
  for (const WindowObserver& o : observers) {
    if (o.created) guarded("window observer", [&] { o.created(w->label); });
  }
  if (find(s.label) != w) return {};  // an observer closed it
  if (s.visible && !w->keep_hidden) gtk_widget_show_all(win);
  if (started) load_page(*w);
  return {};
}

void GtkShell::Impl::load_page(WindowRecord& w) { webkit_web_view_load_uri(w.view, w.url.c_str()); }

void GtkShell::Impl::raise(WindowRecord& w, WindowEventKind kind) {
  if (kind == WindowEventKind::kCloseRequested) w.closing = true;
  std::vector<WindowObserver> watching = observers;  // an observer may add another
  for (const WindowObserver& o : watching) {
    if (o.event) guarded("window observer", [&] { o.event(WindowEvent{kind, w.label}); });
  }
  if (!w.handler) return;
  WindowEventHandler on_event = w.handler;  // the handler may replace itself
  on_event(WindowEvent{kind, w.label});
}

void GtkShell::Impl::forget(WindowRecord* w) {
  auto it = windows_by_label.find(w->label);
  if (it == windows_by_label.end() || it->second.get() != w) return;
  std::unique_ptr<WindowRecord> record = std::move(it->second);
  windows_by_label.erase(it);
  raise(*record, WindowEventKind::kDestroyed);
  if (windows_by_label.empty() && started) {
    stopped = true;
    if (loop_running) gtk_main_quit();
  }
}

std::vector<std::string> GtkShell::Impl::labels() {
  auto r = on_ui<std::vector<std::string>>([this]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [label, _] : windows_by_label) out.push_back(label);
    return out;
  });
  return r ? *r : std::vector<std::string>{};
}

bool GtkShell::Impl::exists(std::string_view label) {
  auto r = on_ui<bool>([this, l = std::string(label)]() -> Result<bool> { return find(l) != nullptr; });
  return r && *r;
}

Result<void> GtkShell::Impl::create(const WindowSpec& window_spec) {
  WindowSettings s;
  s.label = window_spec.label;
  s.url = window_spec.url;
  s.title = window_spec.title;
  s.width = window_spec.width;
  s.height = window_spec.height;
  s.resizable = window_spec.resizable;
  s.decorations = window_spec.decorated;
  s.transparent = window_spec.transparent;
  return on_ui<void>([this, s]() -> Result<void> { return create_window(s); });
}

Result<void> GtkShell::Impl::request_close(std::string_view label) {
  return on_ui<void>([this, l = std::string(label)]() -> Result<void> {
    WindowRecord* w = find(l);
    if (w == nullptr) return fail(ErrorCode::kNotFound, "no window labelled ", l);
    if (stopped) return fail(ErrorCode::kUnavailable, "the event loop has ended");
    // An ordinary close request: the window raises its own close-request event first.
    if (gtk_widget_get_realized(w->window)) {
      gtk_window_close(GTK_WINDOW(w->window));
      return {};
    }
    // GTK ignores close requests of a window that was never shown; raise the event ourselves.
    GtkWidget* win = w->window;
    raise(*w, WindowEventKind::kCloseRequested);
    gtk_widget_destroy(win);
    return {};
  });
}

Result<void> GtkShell::Impl::set_size(std::string_view label, std::uint32_t width, std::uint32_t height,
                                      bool also_max) {
  return on_ui<void>([=, this, l = std::string(label)]() -> Result<void> {
    WindowRecord* w = find(l);
    if (w == nullptr) return fail(ErrorCode::kNotFound, "no window labelled ", l);
    auto iw = static_cast<int>(std::min<std::uint32_t>(width, 1u << 20));
    auto ih = static_cast<int>(std::min<std::uint32_t>(height, 1u << 20));
    if (also_max) {
      GdkGeometry geometry{};
      geometry.max_width = iw;
      geometry.max_height = ih;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry, GDK_HINT_MAX_SIZE);
    }
    gtk_window_resize(GTK_WINDOW(w->window), iw, ih);
    return {};
  });
}

Result<void> GtkShell::Impl::focus(std::string_view label) {
  return on_ui<void>([this, l = std::string(label)]() -> Result<void> {
    WindowRecord* w = find(l);
    if (w == nullptr) return fail(ErrorCode::kNotFound, "no window labelled ", l);
    // Focus only: a hidden or minimised window is not shown or restored for it.
    if (!gtk_widget_get_visible(w->window)) return fail(ErrorCode::kConflict, "window ", l, " is not shown");
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (gdk != nullptr) gdk_window_focus(gdk, gtk_get_current_event_time());
    return {};
  });
}

Result<WindowGeometry> GtkShell::Impl::geometry(std::string_view label) {
  return on_ui<WindowGeometry>([this, l = std::string(label)]() -> Result<WindowGeometry> {
    WindowRecord* w = find(l);
    if (w == nullptr) return fail(ErrorCode::kNotFound, "no window labelled ", l);
    auto* win = GTK_WINDOW(w->window);
    WindowGeometry g;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    g.x = x, g.y = y;
    g.width = static_cast<std::uint32_t>(std::max(width, 0));
    g.height = static_cast<std::uint32_t>(std::max(height, 0));
    g.maximized = gtk_window_is_maximized(win);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    g.fullscreen = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    g.visible = gtk_widget_get_visible(w->window) || (!w->keep_hidden && !gtk_widget_get_realized(w->window));
    g.decorated = gtk_window_get_decorated(win);
    return g;
  });
}

Result<void> GtkShell::Impl::apply_geometry(std::string_view label, const WindowGeometry& g,
                                            const GeometryChange& change) {
  return on_ui<void>([this, l = std::string(label), g, change]() -> Result<void> {
    WindowRecord* w = find(l);
    if (w == nullptr) return fail(ErrorCode::kNotFound, "no window labelled ", l);
    auto* win = GTK_WINDOW(w->window);
    if (change.decorated) gtk_window_set_decorated(win, g.decorated);
    if (change.size && g.width > 0 && g.height > 0) {
      auto iw = static_cast<int>(std::min<std::uint32_t>(g.width, 1u << 20));
      auto ih = static_cast<int>(std::min<std::uint32_t>(g.height, 1u << 20));
      if (gtk_widget_get_realized(w->window)) {
        gtk_window_resize(win, iw, ih);
      } else {
        gtk_window_set_default_size(win, iw, ih);
      }
    }
    if (change.position) {
      gtk_window_set_position(win, GTK_WIN_POS_NONE);  // a saved place wins over centring
      gtk_window_move(win, g.x, g.y);
    }
    if (change.maximized) {
      if (g.maximized) {
        gtk_window_maximize(win);
      } else {
        gtk_window_unmaximize(win);
      }
    }
    if (change.fullscreen) {
      if (g.fullscreen) {
        gtk_window_fullscreen(win);
      } else {
        gtk_window_unfullscreen(win);
      }
    }
    if (change.visible) {
      w->keep_hidden = !g.visible;
      if (!g.visible) gtk_widget_hide(w->window);
      if (g.visible && gtk_widget_get_realized(w->window)) gtk_widget_show_all(w->window);
    }
    return {};
  });
}

std::vector<MonitorArea> GtkShell::Impl::monitors() {
  auto r = on_ui<std::vector<MonitorArea>>([]() -> Result<std::vector<MonitorArea>> {
    std::vector<MonitorArea> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
      out.push_back({area.x, area.y, static_cast<std::uint32_t>(std::max(area.width, 0)),
                     static_cast<std::uint32_t>(std::max(area.height, 0))});
    }
    return out;
  });
  return r ? *r : std::vector<MonitorArea>{};
}

// ---- Impl: events and scripts ----

void GtkShell::Impl::evaluate(WindowRecord& w, const std::string& script) {
  // Scripts and events reach the application's own pages only.
  if (!is_app_url(w.committed_url)) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      "lm-app://localhost/__native__.js", nullptr, nullptr, nullptr);
}

void GtkShell::Impl::emit(std::string_view event, std::string_view payload_json) {
  // The payload goes into a script, so it must be JSON and nothing else: parse and rewrite it.
  auto parsed = json::parse_relaxed(payload_json);
  if (!parsed) {
    log::warn(kLogTarget, {{"message", "event not emitted: payload is not JSON"}, {"event", std::string(event)}});
    return;
  }
  std::string payload = json::write(*parsed);
  std::string name(event);
  std::vector<NativeListener> natives;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& [id, entry] : listeners) {
      if (entry.first == name) natives.push_back(entry.second);
    }
  }
  post([this, name, payload, natives] {
    for (const auto& listener : natives) guarded("event listener", [&] { listener(payload); });
    std::string script = internal::event_delivery_script(name, payload);
    for (auto& [label, w] : windows_by_label) evaluate(*w, script);
  });
}

void GtkShell::Impl::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  auto parsed = json::parse_relaxed(payload_json);
  if (!parsed) {
    log::warn(kLogTarget, {{"message", "event not emitted: payload is not JSON"}, {"event", std::string(event)}});
    return;
  }
  eval_script(label, internal::event_delivery_script(event, json::write(*parsed)));
}

void GtkShell::Impl::eval_script(std::string_view label, std::string_view script) {
  post([this, l = std::string(label), s = std::string(script)] {
    if (WindowRecord* w = find(l)) evaluate(*w, s);
  });
}

bool GtkShell::Impl::post(std::function<void()> task) {
  if (stopped) return false;
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        guarded("ui task", [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

// ---- Impl: calls ----

void GtkShell::Impl::dispatch(PageCall call) {
  constexpr std::string_view kPluginPrefix = "plugin:";
  if (!std::string_view(call.command).starts_with(kPluginPrefix)) {
    if (handler && handler(call)) return;
    call.reply.reject(json::quote(command_not_found_message(call.command)));
    return;
  }
  if (context.plugin_authority) {
    Result<void> admitted = context.plugin_authority(call);
    if (!admitted) {
      call.reply.reject(json::quote(admitted.error().message));
      return;
    }
  }
  std::string_view key = std::string_view(call.command).substr(kPluginPrefix.size());
  std::size_t bar = key.find('|');
  if (bar != std::string_view::npos) {
    std::string_view plugin_name = key.substr(0, bar);
    std::string command(key.substr(bar + 1));
    for (auto& p : plugins) {
      if (p->name() == plugin_name && p->handle(command, call)) return;
    }
  }
  call.reply.reject(json::quote(command_not_found_message(call.command)));
}

// ---- GtkShell ----

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

GtkShell::~GtkShell() {
  impl_->stopped = true;
  std::vector<GtkWidget*> dialogs = impl_->save_dialogs;  // each cancels its download
  for (GtkWidget* dialog : dialogs) gtk_widget_destroy(dialog);
  std::vector<GtkWidget*> open;
  for (auto& [label, w] : impl_->windows_by_label) open.push_back(w->window);
  for (GtkWidget* win : open) gtk_widget_destroy(win);
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

WindowHost& GtkShell::windows() { return *impl_; }
PageEvents& GtkShell::events() { return *impl_; }
const AppContext& GtkShell::context() const { return impl_->context; }

ShellPlugin* GtkShell::plugin(std::string_view name) {
  for (auto& p : impl_->plugins) {
    if (p->name() == name) return p.get();
  }
  return nullptr;
}

std::uint64_t GtkShell::listen(std::string event, NativeListener listener) {
  std::lock_guard lock(impl_->listeners_mutex);
  std::uint64_t id = impl_->next_listener++;
  impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void GtkShell::unlisten(std::uint64_t id) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->listeners.erase(id);
}

bool GtkShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
  internal::WindowRecord* w = impl_->find(label);
  if (w == nullptr) return false;
  w->handler = std::move(handler);
  return true;
}

bool GtkShell::post_to_ui(std::function<void()> task) { return impl_->post(std::move(task)); }

void GtkShell::observe_windows(WindowObserver observer) { impl_->observers.push_back(std::move(observer)); }

Result<void> GtkShell::start() {
  for (const WindowSettings& s : impl_->context.config.windows) {
    LM_TRY(impl_->create_window(s), "create window " + s.label);
  }
  if (impl_->setup) LM_TRY(impl_->setup(*this), "setup");
  // Pages load only now, after the setup hook: no page can call before the states exist.
  impl_->started = true;
  for (auto& [label, w] : impl_->windows_by_label) impl_->load_page(*w);
  if (impl_->windows_by_label.empty()) impl_->stopped = true;
  return {};
}

Result<void> GtkShell::run() {
  LM_TRY(start());
  if (impl_->stopped) return {};
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return {};
}

bool GtkShell::run_until(const std::function<bool()>& done, int timeout_ms) {
  // Own the main context for the whole wait, as gtk_main() does: between two iterations a worker
  // thread could otherwise acquire it and run a posted GTK task itself (g_main_context_invoke).
  GMainContext* context = g_main_context_default();
  const bool owned = g_main_context_acquire(context);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool met = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      met = false;
      break;
    }
    if (!g_main_context_iteration(context, FALSE)) g_usleep(2000);
  }
  if (owned) g_main_context_release(context);
  return met;
}

bool GtkShell::finished() const { return impl_->stopped; }

std::size_t GtkShell::pending_save_dialogs() const { return impl_->save_dialogs.size(); }

bool GtkShell::web_sandbox_enabled() const {
  return impl_->web_context != nullptr && webkit_web_context_get_sandbox_enabled(impl_->web_context);
}

void GtkShell::quit() {
  impl_->stopped = true;
  if (impl_->loop_running) gtk_main_quit();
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
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    guarded("page call", [&] { pending->done(fail(ErrorCode::kProtocol, "page script: ", message)); });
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
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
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
      pending->done(fail(ErrorCode::kIo, "snapshot: write ", pending->path, ": ", cairo_status_to_string(status)));
    });
    return;
  }
  guarded("snapshot", [&] { pending->done({}); });
}

}  // namespace

void GtkShell::call_in_page(std::string_view label, std::string body, std::function<void(Result<std::string>)> done) {
  internal::WindowRecord* w = impl_->find(label);
  if (w == nullptr) {
    done(fail(ErrorCode::kNotFound, "no window labelled ", label));
    return;
  }
  auto* pending = new PendingJs{std::move(done)};
  webkit_web_view_call_async_javascript_function(w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, "lm-app://localhost/__native__.js", nullptr,
                                                 on_js_finished, pending);
}

void GtkShell::snapshot_png(std::string_view label, std::string path, std::function<void(Result<void>)> done) {
  internal::WindowRecord* w = impl_->find(label);
  if (w == nullptr) {
    done(fail(ErrorCode::kNotFound, "no window labelled ", label));
    return;
  }
  auto* pending = new PendingSnapshot{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, pending);
}

// ---- builder ----

GtkShellBuilder::GtkShellBuilder() = default;
GtkShellBuilder::~GtkShellBuilder() = default;

void GtkShellBuilder::add_plugin(std::unique_ptr<ShellPlugin> plugin) { plugins_.push_back(std::move(plugin)); }
void GtkShellBuilder::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }
void GtkShellBuilder::set_setup(std::function<Result<void>(Shell&)> setup) { setup_ = std::move(setup); }

Result<std::unique_ptr<ShellRuntime>> GtkShellBuilder::build(AppContext context) {
  LM_TRY_ASSIGN(auto shell, build_gtk(std::move(context)));
  return std::unique_ptr<ShellRuntime>(std::move(shell));
}

Result<std::unique_ptr<GtkShell>> GtkShellBuilder::build_gtk(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(ErrorCode::kUnavailable, "cannot open a display");
  if (sodium_init() < 0) return fail(ErrorCode::kInternal, "libsodium failed to start");
  if (!context.assets) return fail(ErrorCode::kInvalidArgument, "the context has no embedded files");

  auto impl = std::make_unique<GtkShell::Impl>();
  impl->context = std::move(context);
  impl->plugins = std::move(plugins_);
  impl->handler = std::move(handler_);
  impl->setup = std::move(setup_);
  impl->token = random_token();
  impl->ui_thread = std::this_thread::get_id();
  impl->frame_origins = platform::frame_source_origins(impl->context.config.security.csp);
  for (const auto& p : impl->plugins) {
    for (std::string& s : p->page_scripts()) impl->page_scripts.push_back(std::move(s));
  }

  const RgbaImage& icon = impl->context.default_window_icon;
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
  }

  impl->web_context = webkit_web_context_new();
  configure_sandbox(impl->web_context);
  g_signal_connect(impl->web_context, "download-started", G_CALLBACK(on_download_started), impl.get());
  internal::register_asset_scheme(impl->web_context, impl.get());

  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  for (auto& p : shell->impl_->plugins) {
    LM_TRY(p->initialize(*shell), "plugin " + std::string(p->name()));
  }
  return shell;
}

}  // namespace lm::platform::gtk
