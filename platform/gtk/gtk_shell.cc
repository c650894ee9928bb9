// The shell's loop: page events and scripts, tasks posted to the UI thread, the shell's own life
// (start, run, quit) and the builder. Page calls are routed by the portable core
// (platform/shell_core.h); downloads and the web content sandbox have files of their own.
#include "platform/gtk/gtk_shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <sodium.h>

#include "base/ascii.h"
#include "base/log.h"
#include "platform/gtk/internal/shell_impl.h"
#include "platform/navigation_policy.h"
#include "platform/page_errors.h"

namespace lm::platform::gtk {
namespace {

using internal::guarded;
using internal::kLogTarget;
using internal::WindowRecord;

std::string random_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Why no display could be opened, and what to do about it.
std::string no_display_text() {
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  const bool has_x11 = x11 != nullptr && x11[0] != '\0';
  const bool has_wayland = wayland != nullptr && wayland[0] != '\0';
  if (!has_x11 && !has_wayland)
    return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set; start Loamstead "
           "from a graphical session, or set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland)";
  std::string named;
  if (has_wayland) named = std::string("WAYLAND_DISPLAY=") + wayland;
  if (has_x11) named += (named.empty() ? "DISPLAY=" : " or DISPLAY=") + std::string(x11);
  return "cannot open a display (" + named +
         "): check that the display server is running and that this user may connect to it";
}

// The windows' icon at every size the application has (a window manager picks the one it shows);
// the 16 x 16 default image where none of them decodes. For the windows made from now on, and for
// those already shown.
void set_window_icons(
    const AppContext& context,
    const std::map<std::string, std::unique_ptr<internal::WindowRecord>, std::less<>>& windows) {
  GList* icons = nullptr;
  for (std::span<const std::uint8_t> png : context.window_icon_pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) break;
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      log::warn(kLogTarget, {{"message", "window icon not decoded"},
                             {"error", error != nullptr ? error->message : "unknown"}});
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
  }
  const RgbaImage& icon = context.default_window_icon;
  if (icons == nullptr && icon.width > 0 &&
      icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    icons = g_list_append(nullptr, gdk_pixbuf_new_from_data(
                                       icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                       static_cast<int>(icon.width), static_cast<int>(icon.height),
                                       static_cast<int>(icon.width * 4), nullptr, nullptr));
  }
  if (icons == nullptr) return;
  gtk_window_set_default_icon_list(icons);
  // A window realized before there was a default list keeps none of it: each is given the list.
  for (const auto& [label, w] : windows) gtk_window_set_icon_list(GTK_WINDOW(w->window), icons);
  g_list_free_full(icons, g_object_unref);
}

// The web view's stored data in the user's data and cache folders under the program's name (where
// the web view kept it by default, so what earlier runs stored stays), in folders no other user
// can read. When those folders cannot be made so, the data is kept in memory only.
WebKitWebsiteDataManager* make_data_manager(const AppContext& context,
                                            const std::string& program_name) {
  std::string name = program_name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    name = ascii::lowered(context.config.product_name);
  }
  const std::string data = std::string(g_get_user_data_dir()) + "/" + name;
  const std::string cache = std::string(g_get_user_cache_dir()) + "/" + name;
  for (const std::string& dir : {data, cache}) {
    Result<PrivateFolder> made = make_private_folder(dir);
    if (!made) {
      log::warn(kLogTarget, {{"message", "the web view keeps its data in memory only"},
                             {"error", made.error().message}});
      return webkit_website_data_manager_new_ephemeral();
    }
    if (!made->inherited) {
      log::warn(kLogTarget, {{"message", "the web data folder keeps no access list; its mode "
                                         "alone keeps other users out"},
                             {"folder", dir}});
    }
    if (made->unnarrowed > 0) {
      log::warn(kLogTarget, {{"message", "entries of the web data folder could not be narrowed"},
                             {"folder", dir},
                             {"count", std::to_string(made->unnarrowed)}});
    }
  }
  // Each store where the web view's defaults put it: the HSTS list too stays with the data.
  return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                         "base-cache-directory", cache.c_str(),
                                         "hsts-cache-directory", data.c_str(), nullptr);
}

} // namespace

// ---- Impl: events and scripts ----

void GtkShell::Impl::evaluate(WindowRecord& w, const std::string& script) {
  // Scripts and events reach the application's own pages only.
  if (!is_app_url(w.committed_url)) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, "lm-app://localhost/__native__.js", nullptr, nullptr,
                                      nullptr);
}

void GtkShell::Impl::emit(std::string_view event, std::string_view payload_json) {
  std::optional<std::string> checked = event_payload(event, payload_json);
  if (!checked) return;
  std::string payload = std::move(*checked);
  std::string name(event);
  std::vector<NativeListener> natives = core.listeners_of(name);
  post([this, name, payload, natives] {
    for (const auto& listener : natives) guarded("event listener", [&] { listener(payload); });
    std::string script = internal::event_delivery_script(name, payload);
    for (auto& [label, w] : windows_by_label) evaluate(*w, script);
  });
}

void GtkShell::Impl::emit_to(std::string_view label, std::string_view event,
                             std::string_view payload_json) {
  std::optional<std::string> payload = event_payload(event, payload_json);
  if (!payload) return;
  eval_script(label, internal::event_delivery_script(event, *payload));
}

void GtkShell::Impl::eval_script(std::string_view label, std::string_view script) {
  post([this, l = std::string(label), s = std::string(script)] {
    if (WindowRecord* w = find(l)) evaluate(*w, s);
  });
}

bool GtkShell::Impl::post(std::function<void()> task) const {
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

// ---- GtkShell ----

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
}

GtkShell::~GtkShell() {
  impl_->stopped = true;
  impl_->replies->close();
  internal::close_save_dialogs(*impl_);
  std::vector<GtkWidget*> open;
  for (auto& [label, w] : impl_->windows_by_label) open.push_back(w->window);
  for (GtkWidget* win : open) gtk_widget_destroy(win);
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
  // Timers whose owners (the plugins) go with the shell.
  std::set<guint> timers = std::move(impl_->timers);
  for (guint id : timers) g_source_remove(id);
  if (impl_->icons_source != 0) g_source_remove(impl_->icons_source);
  if (impl_->request_filter != nullptr) webkit_user_content_filter_unref(impl_->request_filter);
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
}

WindowHost& GtkShell::windows() {
  return *impl_;
}
PageEvents& GtkShell::events() {
  return *impl_;
}
const AppContext& GtkShell::context() const {
  return impl_->context;
}

ShellPlugin* GtkShell::plugin(std::string_view name) {
  return impl_->core.plugin(name);
}

std::uint64_t GtkShell::listen(std::string event, NativeListener listener) {
  return impl_->core.listen(std::move(event), std::move(listener));
}

void GtkShell::unlisten(std::uint64_t id) {
  impl_->core.unlisten(id);
}

bool GtkShell::set_window_event_handler(std::string_view label, WindowEventHandler handler) {
  internal::WindowRecord* w = impl_->find(label);
  if (w == nullptr) return false;
  w->handler = std::move(handler);
  return true;
}

bool GtkShell::post_to_ui(std::function<void()> task) {
  return impl_->post(std::move(task));
}

namespace {

struct Timer {
  GtkShell::Impl* shell = nullptr;
  guint id = 0;
  std::function<void()> task;
};

} // namespace

bool GtkShell::post_to_ui_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (impl_->stopped) return false;
  // UI thread: the set of pending timers is the UI thread's.
  auto body = [impl = impl_.get(), delay, task = std::move(task)]() mutable {
    auto* timer = new Timer{impl, 0, std::move(task)};
    auto ms = static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, 3'600'000));
    timer->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Timer*>(data);
          t->shell->timers.erase(t->id);
          guarded("ui timer", [&] { t->task(); });
          return G_SOURCE_REMOVE;
        },
        timer, [](gpointer data) { delete static_cast<Timer*>(data); });
    impl->timers.insert(timer->id);
  };
  if (impl_->on_ui_thread()) {
    body();
    return true;
  }
  return impl_->post(std::move(body));
}

void GtkShell::observe_windows(WindowObserver observer) {
  impl_->observers.push_back(std::move(observer));
}

Result<void> GtkShell::start() {
  for (const WindowSettings& s : impl_->context.config.windows) {
    LM_TRY(impl_->create_window(s), "create window " + s.label);
  }
  if (impl_->setup) LM_TRY(impl_->setup(*this), "setup");
  // Pages load only now, after the setup hook: no page can call before the states exist.
  impl_->started = true;
  for (auto& [label, w] : impl_->windows_by_label) impl_->load_page(*w);
  if (impl_->windows_by_label.empty()) impl_->stopped = true;
  // The icons are handed to the window manager while the web process starts: the property of
  // seven images takes longer to send than showing the window does, and nothing waits on it.
  if (impl_->icons_source == 0) {
    impl_->icons_source = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<GtkShell::Impl*>(data);
          impl->icons_source = 0;
          set_window_icons(impl->context, impl->windows_by_label);
          return G_SOURCE_REMOVE;
        },
        impl_.get(), nullptr);
  }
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

void GtkShell::quit() {
  impl_->stopped = true;
  if (impl_->loop_running) gtk_main_quit();
}

// ---- builder ----

GtkShellBuilder::GtkShellBuilder() = default;
GtkShellBuilder::~GtkShellBuilder() = default;

void GtkShellBuilder::add_plugin(std::unique_ptr<ShellPlugin> plugin) {
  plugins_.push_back(std::move(plugin));
}
void GtkShellBuilder::set_command_handler(CommandHandler handler) {
  handler_ = std::move(handler);
}
void GtkShellBuilder::set_setup(std::function<Result<void>(Shell&)> setup) {
  setup_ = std::move(setup);
}
void GtkShellBuilder::when_built(std::function<void(GtkShell&)> hook) {
  when_built_ = std::move(hook);
}

void GtkShellBuilder::give_back_memory_after_large_calls(std::size_t large_bytes,
                                                         std::function<void()> give_back) {
  large_call_bytes_ = large_bytes;
  give_back_memory_ = std::move(give_back);
}

Result<std::unique_ptr<ShellRuntime>> GtkShellBuilder::build(AppContext context) {
  LM_TRY_ASSIGN(auto shell, build_gtk(std::move(context)));
  return std::unique_ptr<ShellRuntime>(std::move(shell));
}

Result<std::unique_ptr<GtkShell>> GtkShellBuilder::build_gtk(AppContext context) {
  // The program's name before it becomes the application id: the web view keeps its data in
  // folders of that name (below the user's data and cache folders), as it always has.
  const std::string data_name = program_invocation_short_name;
  // The windows' X class and Wayland app_id are the application id, the name of the desktop
  // entry, so that docks and task bars tie the windows to their launcher.
  const std::string& app_id = context.config.identifier;
  const bool named = !app_id.empty() && g_application_id_is_valid(app_id.c_str());
  if (named) g_set_prgname(app_id.c_str());
  // WebKit compiles the policy's content rules on a thread of its own while the display is
  // opened and the web context is made.
  LM_TRY_ASSIGN(internal::RequestFilterCompile request_filter,
                internal::RequestFilterCompile::begin(context.config.security.csp));
  // The sandbox's trial run goes on meanwhile too; it is waited for once the plugins have
  // started, before the first web view. A launch that hands its links over ends with it
  // unfinished, and bubblewrap ends with the launch.
  internal::SandboxTrial sandbox_trial = internal::SandboxTrial::start();
  if (!gtk_init_check(nullptr, nullptr)) return fail(ErrorCode::kUnavailable, no_display_text());
  internal::end_on_fatal_engine_messages(context.config.product_name);
  if (named) gdk_set_program_class(app_id.c_str());
  if (sodium_init() < 0) return fail(ErrorCode::kInternal, "libsodium failed to start");
  if (!context.assets)
    return fail(ErrorCode::kInvalidArgument, "the context has no embedded files");

  auto impl = std::make_unique<GtkShell::Impl>(std::move(plugins_), std::move(handler_),
                                               context.plugin_authority);
  impl->context = std::move(context);
  impl->setup = std::move(setup_);
  impl->token = random_token();
  impl->replies = std::make_shared<internal::ReplyChannel>(std::this_thread::get_id());
  if (give_back_memory_) {
    impl->replies->give_back_after_large_calls(large_call_bytes_, std::move(give_back_memory_));
  }
  impl->frame_origins = platform::frame_source_origins(impl->context.config.security.csp);
  impl->page_scripts = impl->core.page_scripts();

  WebKitWebsiteDataManager* data_manager = make_data_manager(impl->context, data_name);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  internal::connect_downloads(impl->web_context, impl.get());
  internal::register_asset_scheme(impl->web_context, impl.get());
  // Before the plugins: compiling runs the main context, which must not yet deliver a second
  // launch's message (the single-instance plugin listens from its start on).
  LM_TRY_ASSIGN(impl->request_filter, request_filter.finish());

  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  // The single-instance plugin ends a launch that hands its links to the running instance here;
  // the sandbox, which only windows need, is configured after the plugins (no web process has
  // started yet).
  LM_TRY(shell->impl_->core.initialize_plugins(*shell));
  if (std::optional<std::string> off =
          internal::configure_sandbox(shell->impl_->web_context, sandbox_trial)) {
    shell->impl_->notices.push_back("Web content runs without its sandbox: " + *off);
  }
  if (when_built_) when_built_(*shell);
  return shell;
}

} // namespace lm::platform::gtk
