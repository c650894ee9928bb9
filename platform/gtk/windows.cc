// The shell's windows: creation (widgets, web view, scripts, signals), their events, and the
// window host the program sees (labels, close, focus, size and geometry, monitors).
#include <algorithm>
#include <cstdlib>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "base/log.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk {
namespace {

using internal::guarded;
using internal::WindowRecord;

gboolean on_delete_event(GtkWidget* /*unused*/, GdkEvent* /*unused*/, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("close request", [&] { w->shell->raise(*w, WindowEventKind::kCloseRequested); });
  return FALSE; // the window closes as usual afterwards
}

void on_destroy(GtkWidget* /*unused*/, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("window destroyed", [&] { w->shell->forget(w); });
}

gboolean on_configure(GtkWidget* /*unused*/, GdkEventConfigure* e, gpointer data) {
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

gboolean on_window_state(GtkWidget* /*unused*/, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("window state", [&] {
    constexpr int kShown = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    if ((e->changed_mask & kShown) != 0) w->shell->raise(*w, WindowEventKind::kStateChanged);
  });
  return FALSE;
}

gboolean on_focus_in(GtkWidget* /*unused*/, GdkEvent* /*unused*/, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("window focus", [&] { w->shell->raise(*w, WindowEventKind::kFocused); });
  return FALSE;
}

gboolean on_focus_out(GtkWidget* /*unused*/, GdkEvent* /*unused*/, gpointer data) {
  auto* w = static_cast<WindowRecord*>(data);
  guarded("window focus", [&] { w->shell->raise(*w, WindowEventKind::kUnfocused); });
  return FALSE;
}

} // namespace

// ---- Impl: windows ----

WindowRecord* GtkShell::Impl::find(std::string_view label) {
  auto it = windows_by_label.find(label);
  return it == windows_by_label.end() ? nullptr : it->second.get();
}

Result<void> GtkShell::Impl::create_window(const WindowSettings& s) {
  if (find(s.label) != nullptr)
    return fail(ErrorCode::kConflict, "a window labelled ", s.label, " exists already");
  LM_TRY_ASSIGN(std::string url, app_page_url(s.url));
  if (s.label.empty()) return fail(ErrorCode::kInvalidArgument, "a window needs a label");

  auto record = std::make_unique<WindowRecord>();
  WindowRecord* w = record.get();
  w->label = s.label;
  w->url = url;
  w->shell = this;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(s.width),
                              static_cast<int>(s.height));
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
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  };
  const std::string world(internal::kBridgeWorld);
  add_script(internal::bridge_channel_script(token), world.c_str());
  add_script(internal::bridge_page_script(), nullptr);
  if (!notices_placed && !notices.empty()) {
    add_script(internal::notices_script(notices), nullptr);
    notices_placed = true;
  }
  for (const std::string& source : page_scripts) add_script(source, nullptr);
  internal::connect_bridge(ucm, w);
  // Every load of the window's frames, workers and worklets passes the policy's rules in the
  // web view's own loader too (the policy alone lets a worklet's imports go anywhere).
  if (request_filter != nullptr) webkit_user_content_manager_add_filter(ucm, request_filter);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (g_getenv("LM_SHELL_CONSOLE") != nullptr)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  internal::connect_page_policy(view, w);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), w);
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
  if (find(s.label) != w) return {}; // an observer closed it
  if (s.visible && !w->keep_hidden) gtk_widget_show_all(win);
  if (started) load_page(*w);
  return {};
}

void GtkShell::Impl::load_page(WindowRecord& w) {
  webkit_web_view_load_uri(w.view, w.url.c_str());
}

void GtkShell::Impl::raise(WindowRecord& w, WindowEventKind kind) const {
  if (kind == WindowEventKind::kCloseRequested) w.closing = true;
  std::vector<WindowObserver> watching = observers; // an observer may add another
  for (const WindowObserver& o : watching) {
    if (o.event) guarded("window observer", [&] { o.event(WindowEvent{kind, w.label}); });
  }
  if (!w.handler) return;
  WindowEventHandler on_event = w.handler; // the handler may replace itself
  on_event(WindowEvent{kind, w.label});
}

void GtkShell::Impl::forget(WindowRecord* w) {
  auto it = windows_by_label.find(w->label);
  if (it == windows_by_label.end() || it->second.get() != w) return;
  std::unique_ptr<WindowRecord> record = std::move(it->second);
  windows_by_label.erase(it);
  std::vector<std::function<void(bool)>> waiting = std::move(record->awaiting_document);
  record->awaiting_document.clear();
  for (auto& call : waiting) guarded("page call", [&] { call(false); });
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
  auto r =
      on_ui<bool>([this, l = std::string(label)]() -> Result<bool> { return find(l) != nullptr; });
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

Result<void> GtkShell::Impl::set_size(std::string_view label, std::uint32_t width,
                                      std::uint32_t height, bool also_max) {
  return on_ui<void>([=, this, l = std::string(label)]() -> Result<void> {
    WindowRecord* w = find(l);
    if (w == nullptr) return fail(ErrorCode::kNotFound, "no window labelled ", l);
    auto iw = static_cast<int>(std::min<std::uint32_t>(width, 1U << 20));
    auto ih = static_cast<int>(std::min<std::uint32_t>(height, 1U << 20));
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

namespace {

// The X server time of a launch from its startup id: the text after the last "_TIME" when it is
// a decimal number (the form launchers write); 0 when there is none.
std::uint32_t startup_id_time(std::string_view id) {
  std::size_t at = id.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  std::string_view digits = id.substr(at + 5);
  if (digits.empty() || digits.size() > 10) return 0;
  std::uint64_t t = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    t = t * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return t <= 0xFFFFFFFFU ? static_cast<std::uint32_t>(t) : 0;
}

bool on_wayland(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

} // namespace

Result<void> GtkShell::Impl::focus(std::string_view label, std::string_view activation) {
  return on_ui<void>(
      [this, l = std::string(label), token = std::string(activation)]() -> Result<void> {
        WindowRecord* w = find(l);
        if (w == nullptr) return fail(ErrorCode::kNotFound, "no window labelled ", l);
        // Focus only: a hidden or minimised window is not shown or restored for it.
        if (!gtk_widget_get_visible(w->window))
          return fail(ErrorCode::kConflict, "window ", l, " is not shown");
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (gdk == nullptr) return {};
        GdkDisplay* display = gdk_window_get_display(gdk);
        if (token.empty() || !g_utf8_validate(token.c_str(), -1, nullptr)) {
          gdk_window_focus(gdk, gtk_get_current_event_time());
          return {};
        }
        if (on_wayland(display)) {
#ifdef GDK_WINDOWING_WAYLAND
          // The launch's activation token goes with the request (xdg-activation) instead of one the
          // program would make for itself.
          gdk_wayland_display_set_startup_notification_id(display, token.c_str());
          gdk_window_focus(gdk, GDK_CURRENT_TIME);
#endif
          return {};
        }
        // X11: the launch's startup id goes on the window (_NET_STARTUP_ID) and its time, the time
        // of the user's action that started the launch, becomes the window's user time and the time
        // of the activation request.
        std::uint32_t time = startup_id_time(token);
#ifdef GDK_WINDOWING_X11
        if (time != 0 && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_user_time(gdk, time);
#endif
        gdk_window_set_startup_id(gdk, token.c_str());
        gdk_window_focus(gdk, time != 0 ? time : gtk_get_current_event_time());
        return {};
      });
}

void GtkShell::Impl::complete_launch(std::string_view activation) {
  if (activation.empty()) return;
  post([token = std::string(activation)] {
    if (!g_utf8_validate(token.c_str(), -1, nullptr)) return;
    // Ends the launcher's "starting" feedback for that launch (X11 startup notification);
    // Wayland's tokens need no answer.
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || on_wayland(display)) return;
    gdk_notify_startup_complete_with_id(token.c_str());
  });
}

Result<WindowGeometry> GtkShell::Impl::geometry(std::string_view label) {
  return on_ui<WindowGeometry>([this, l = std::string(label)]() -> Result<WindowGeometry> {
    WindowRecord* w = find(l);
    if (w == nullptr) return fail(ErrorCode::kNotFound, "no window labelled ", l);
    auto* win = GTK_WINDOW(w->window);
    WindowGeometry g;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_size(win, &width, &height);
    g.x = x, g.y = y;
    g.width = static_cast<std::uint32_t>(std::max(width, 0));
    g.height = static_cast<std::uint32_t>(std::max(height, 0));
    g.maximized = gtk_window_is_maximized(win);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    g.fullscreen = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    g.visible = gtk_widget_get_visible(w->window) ||
                (!w->keep_hidden && !gtk_widget_get_realized(w->window));
    g.decorated = gtk_window_get_decorated(win);
    // Wayland tells no client where its windows are; what GTK reports there is made up.
    g.position_known = !on_wayland(gtk_widget_get_display(w->window));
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
      auto iw = static_cast<int>(std::min<std::uint32_t>(g.width, 1U << 20));
      auto ih = static_cast<int>(std::min<std::uint32_t>(g.height, 1U << 20));
      if (gtk_widget_get_realized(w->window)) {
        gtk_window_resize(win, iw, ih);
      } else {
        gtk_window_set_default_size(win, iw, ih);
      }
    }
    if (change.position) {
      gtk_window_set_position(win, GTK_WIN_POS_NONE); // a saved place wins over centring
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
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    auto add = [&](GdkMonitor* monitor) {
      GdkRectangle area{};
      GdkRectangle work{};
      gdk_monitor_get_geometry(monitor, &area);
      gdk_monitor_get_workarea(monitor, &work);
      auto extent = [](int v) { return static_cast<std::uint32_t>(std::max(v, 0)); };
      out.push_back({area.x, area.y, extent(area.width), extent(area.height), work.x, work.y,
                     extent(work.width), extent(work.height)});
    };
    if (primary != nullptr) add(primary);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor != primary) add(monitor);
    }
    return out;
  });
  return r ? *r : std::vector<MonitorArea>{};
}

} // namespace lm::platform::gtk
