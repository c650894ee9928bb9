// The GTK shell's inner state, shared by its translation units (windows, bridge, asset scheme).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/log.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/shell_core.h"

namespace lm::platform::gtk::internal {

inline constexpr std::string_view kLogTarget = "loamstead_shell";

// Every GLib callback catches everything: nothing may unwind through C frames.
template <class F> void guarded(std::string_view where, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error(kLogTarget, {{"message", std::string(where) + " failed"}, {"error", e.what()}});
  } catch (...) {
    log::error(kLogTarget, {{"message", std::string(where) + " failed"}});
  }
}

struct WindowRecord {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string url;           // the page to load
  std::string committed_url; // the address of the top frame's document now shown
  // Page calls made before the window's first document: each is made once that document is
  // committed (true), or answered as failed when the window goes first (false). WebKit never
  // answers a call made into the blank page that the first load replaces.
  bool has_document = false;
  std::vector<std::function<void(bool)>> awaiting_document;
  std::vector<std::chrono::steady_clock::time_point>
      process_restarts; // page loaded again after its process ended
  WindowEventHandler handler;
  bool closing = false;
  bool keep_hidden = false; // made invisible before it was first shown
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  GtkShell::Impl* shell = nullptr;
};

// The script world that alone sees the bridge's native channel.
inline constexpr std::string_view kBridgeWorld = "lm-bridge";
// The page's side of the bridge (window.__LM_IPC__), run in the page's world.
std::string bridge_page_script();
// The channel's side, run in the bridge's world, with the per-process admission token.
std::string bridge_channel_script(std::string_view token);

// The script that puts the shell's notices into the page (window.__LM_SHELL_NOTICES__, a frozen
// array of texts that no page script can replace).
std::string notices_script(const std::vector<std::string>& notices);

// The script that hands an event to the page-side listeners.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

// Connects the asset scheme to the web context.
void register_asset_scheme(WebKitWebContext* context, GtkShell::Impl* shell);

// Connects the navigation rules and the page recovery of one window's view (page_policy.cc).
void connect_page_policy(WebKitWebView* view, WindowRecord* window);

// The content rules that refuse, in the web view's own loader, every load the policy `csp` does
// not allow (platform/request_policy.h), compiled. WebKit compiles them on a thread of its own:
// begin() starts it, so other start-up work goes on meanwhile, and finish() runs the default main
// context until WebKit has answered (a moment). A compiling never finished is awaited when it
// goes.
class RequestFilterCompile {
public:
  [[nodiscard]] static Result<RequestFilterCompile> begin(std::string_view csp);
  // The filter (the caller owns it), once.
  [[nodiscard]] Result<WebKitUserContentFilter*> finish();

  RequestFilterCompile();
  RequestFilterCompile(RequestFilterCompile&& other) noexcept;
  RequestFilterCompile& operator=(RequestFilterCompile&&) = delete;
  ~RequestFilterCompile();

private:
  struct Job;
  std::unique_ptr<Job> job_;
};

// Connects the bridge of one window's content manager.
void connect_bridge(WebKitUserContentManager* ucm, WindowRecord* window);

// Has every download of the web context wait for the user to choose where, in a save dialog
// (downloads.cc).
void connect_downloads(WebKitWebContext* context, GtkShell::Impl* shell);
// Closes the open save dialogs, each cancelling its download.
void close_save_dialogs(GtkShell::Impl& shell);

// The programs the web content sandbox runs (web_sandbox.cc).
struct SandboxTools {
  std::string bubblewrap;
  std::string dbus_proxy;
  static SandboxTools installed();
};

// A trial run of bubblewrap with the namespaces the web process's sandbox needs, started at once
// and waited for by finish(). The tools and the display's socket are checked first; a trial that
// cannot start holds why. One that is never finished is ended and reaped when it goes. Started
// and finished on one thread (bubblewrap ends with the thread that started it).
class SandboxTrial {
public:
  [[nodiscard]] static SandboxTrial start(const SandboxTools& tools = SandboxTools::installed());
  // What the trial runs: bubblewrap with the web process's namespaces around /bin/true.
  static std::vector<std::string> command(const SandboxTools& tools);
  // Waits for the trial: none when the sandbox can start, else why not. Once; later calls give
  // the same answer.
  std::optional<std::string> finish();

  SandboxTrial(SandboxTrial&& other) noexcept;
  SandboxTrial& operator=(SandboxTrial&&) = delete;
  SandboxTrial(const SandboxTrial&) = delete;
  SandboxTrial& operator=(const SandboxTrial&) = delete;
  ~SandboxTrial();
  // The trial's process while it has not been waited for (-1 otherwise).
  int pid() const { return pid_; }

private:
  SandboxTrial() = default;
  int pid_ = -1;
  int stderr_fd_ = -1;
  std::string why_;
};

// Turns on the web content sandbox when the trial says it can start; when it cannot, why.
std::optional<std::string> configure_sandbox(WebKitWebContext* context, SandboxTrial& trial);

// GLib ends the process on a message of level G_LOG_LEVEL_ERROR with a breakpoint trap (and a
// core file where they are kept). The web engine sends one of the default domain when its web
// content process ends before it has started ("readPIDFromPeer: Unexpected short read from PID
// socket"): the program then says so on standard error, after the web process's own words, and
// ends with the status of its other fatal errors (engine_errors.cc).
void end_on_fatal_engine_messages(std::string_view product_name);

} // namespace lm::platform::gtk::internal

namespace lm::platform::gtk {

namespace internal {

// What a page call's answer needs of the shell. An answer may come from a worker thread after
// the shell has gone (the program closed while a keyring prompt was open): each call holds the
// channel, not the shell, and once the shell closes it the answer is dropped.
class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
public:
  explicit ReplyChannel(std::thread::id ui_thread) : ui_thread_(ui_thread) {}

  InFlightBytes& in_flight() { return in_flight_; }
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  bool open() const { return open_.load(); }
  void close() { open_.store(false); }

  // Once calls of `large_bytes` and up (a request or an answer) have stopped for a moment, with
  // none in flight, `give_back` runs on the UI thread: where the program returns the allocator's
  // free memory. Set before the first call.
  void give_back_after_large_calls(std::size_t large_bytes, std::function<void()> give_back);
  // On the UI thread, as a call comes in or its answer goes out, with its size.
  void passed(std::size_t bytes);

private:
  InFlightBytes in_flight_{kMaxInFlightBytes}; // the bytes of the page calls not yet answered
  const std::thread::id ui_thread_;
  std::atomic<bool> open_{true};
  // UI thread only.
  std::size_t large_bytes_ = 0;
  std::function<void()> give_back_;
  bool large_since_given_back_ = false;
  guint quiet_timer_ = 0; // the moment of quiet being waited for
};

} // namespace internal

struct GtkShell::Impl final : WindowHost, PageEvents {
  Impl(std::vector<std::unique_ptr<ShellPlugin>> plugins, CommandHandler handler,
       PluginAuthority authority)
      : core(std::move(plugins), std::move(handler), std::move(authority)) {}

  GtkShell* owner = nullptr;
  AppContext context;
  ShellCore core; // the routing of page calls, the plugins and the native listeners
  std::function<Result<void>(Shell&)> setup;
  std::string token; // admits bridge messages; known only to the bridge script of our pages
  // Shared with the page calls not yet answered; it also knows the UI thread.
  std::shared_ptr<internal::ReplyChannel> replies;
  std::vector<std::string> page_scripts;
  std::vector<std::string> frame_origins; // origins the policy lets frames load from
  std::vector<GtkWidget*> save_dialogs;   // open "save the download" dialogs
  // What the user should know about how the shell runs (the sandbox off): shown by the page of
  // the first window, window "main", as window.__LM_SHELL_NOTICES__.
  std::vector<std::string> notices;
  bool notices_placed = false;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentFilter* request_filter = nullptr; // in every window's content manager
  std::map<std::string, std::unique_ptr<internal::WindowRecord>, std::less<>> windows_by_label;
  bool started = false; // pages may load
  std::atomic<bool> stopped{false};
  bool loop_running = false;

  std::vector<WindowObserver> observers;
  std::set<guint> timers; // pending post_to_ui_after sources, removed when the shell goes
  guint icons_source = 0; // the windows' icons, handed over once the pages have started loading

  bool on_ui_thread() const { return replies->on_ui_thread(); }

  // Runs `fn` on the UI thread and waits for it (directly when already there).
  template <class T, class F> [[nodiscard]] Result<T> on_ui(F fn);

  // WindowHost
  std::vector<std::string> labels() override;
  bool exists(std::string_view label) override;
  [[nodiscard]] Result<void> create(const WindowSpec& window_spec) override;
  [[nodiscard]] Result<void> request_close(std::string_view label) override;
  [[nodiscard]] Result<void> set_size(std::string_view label, std::uint32_t width,
                                      std::uint32_t height, bool also_max) override;
  [[nodiscard]] Result<void> focus(std::string_view label, std::string_view activation) override;
  void complete_launch(std::string_view activation) override;
  [[nodiscard]] Result<WindowGeometry> geometry(std::string_view label) override;
  [[nodiscard]] Result<void> apply_geometry(std::string_view label, const WindowGeometry& geometry,
                                            const GeometryChange& change) override;
  std::vector<MonitorArea> monitors() override;

  // PageEvents
  void emit(std::string_view event, std::string_view payload_json) override;
  void eval_script(std::string_view label, std::string_view script) override;
  void emit_to(std::string_view label, std::string_view event,
               std::string_view payload_json) override;

  // UI-thread bodies.
  [[nodiscard]] Result<void> create_window(const WindowSettings& settings);
  static void load_page(internal::WindowRecord& window);
  void raise(internal::WindowRecord& window, WindowEventKind kind) const;
  void forget(internal::WindowRecord* window);
  static void evaluate(internal::WindowRecord& window, const std::string& script);
  internal::WindowRecord* find(std::string_view label);

  bool post(std::function<void()> task) const;
};

template <class T, class F> Result<T> GtkShell::Impl::on_ui(F fn) {
  if (on_ui_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(fn));
  std::future<Result<T>> done = task->get_future();
  if (!post([task] { (*task)(); }))
    return fail(ErrorCode::kUnavailable, "the event loop has ended");
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return fail(ErrorCode::kTimeout, "the event loop did not answer");
  }
  return done.get();
}

} // namespace lm::platform::gtk
