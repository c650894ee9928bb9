// The desktop shell on GTK 3 and WebKitGTK 4.1: web-view windows by label, the page bridge, the
// asset scheme that serves the embedded web files, events and scripts delivered into pages.
// Callers see no GTK type; everything GTK lives behind this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/shell.h"

namespace lm::platform::gtk {

// The application's own origin: every page of the program is served from it, and only pages of
// it get the bridge.
inline constexpr std::string_view kAppScheme = "lm-app";
inline constexpr std::string_view kAppOrigin = "lm-app://localhost";
// The host of the shell's IPC origin (http://ipc.localhost), which the policy names for the web
// interface: the bridge answers the page's calls, so no load of that host ever leaves the web
// view (the loopback listener that the name resolves to would get it otherwise).
inline constexpr std::string_view kIpcHost = "ipc.localhost";
// The name of the page-to-native message channel.
inline constexpr std::string_view kBridgeChannel = "lm_ipc";

// The checks of one bridge request before anything of it is read: its size, then its text (no
// U+0000 or invalid UTF-8 in the command name or the argument text, no U+0000 or lone surrogate
// in an argument key at any depth). The error text is the one the page gets.
[[nodiscard]] Result<void> check_bridge_request(std::string_view command,
                                                std::string_view args_json);

// The most bytes the page calls of all windows may hold at once: a call's request text from its
// arrival, then its answer until it is sent. 64 MiB holds four requests of the largest size, or
// the largest answer (an 8 MiB read_text_file of control characters, about 48 MiB) on its own.
inline constexpr std::size_t kMaxInFlightBytes = std::size_t{64} << 20;

// The count of those bytes. Thread rule: any thread.
class InFlightBytes {
public:
  explicit InFlightBytes(std::size_t limit) : limit_(limit) {}
  // Takes `n` more bytes; false, taking nothing, when the total would pass the limit.
  bool take(std::size_t n);
  void give_back(std::size_t n) { held_.fetch_sub(n); }
  std::size_t held() const { return held_.load(); }
  std::size_t limit() const { return limit_; }

private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

// The refusal of a call (or of its answer, `answer` true) that does not fit: "bridge: too many
// bytes in flight: ...".
std::string in_flight_refusal(std::size_t wanted, std::size_t held, std::size_t limit,
                              bool answer = false);

// The full address of an app-relative page ("rdp/hoist.html?x=1" -> "lm-app://localhost/rdp/…");
// kInvalidArgument for an absolute address or a scheme-relative one ("//host/…").
[[nodiscard]] Result<std::string> app_page_url(std::string_view relative);
// Whether an address belongs to the application's own origin (exact scheme and host).
bool is_app_url(std::string_view url);

// Makes `dir` a folder of this user's alone for the web view's stored data: made (with missing
// parents) or narrowed to 0700, every folder and file below it narrowed to its owner, and on each
// folder an inherited access list that gives group and others nothing, so that what the web
// processes create there later is 0600 (files) and 0700 (folders) whatever their umask.
// kConfinement when the folder is a link or not this user's; kIo when it cannot be made.
struct PrivateFolder {
  bool inherited = false;     // false: the file system keeps no access lists
  std::size_t unnarrowed = 0; // entries below that could not be narrowed
};
[[nodiscard]] Result<PrivateFolder> make_private_folder(const std::string& dir);

class GtkShell final : public ShellRuntime {
public:
  ~GtkShell() override;

  WindowHost& windows() override;
  PageEvents& events() override;
  const AppContext& context() const override;
  ShellPlugin* plugin(std::string_view name) override;
  std::uint64_t listen(std::string event, NativeListener listener) override;
  void unlisten(std::uint64_t id) override;
  bool set_window_event_handler(std::string_view label, WindowEventHandler handler) override;
  bool post_to_ui(std::function<void()> task) override;
  bool post_to_ui_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void observe_windows(WindowObserver observer) override;
  [[nodiscard]] Result<void> run() override;

  // The first half of run(): creates the configured windows, runs the setup hook, then starts
  // loading their pages. For embedders that drive the loop themselves (tests).
  [[nodiscard]] Result<void> start();
  // Iterates the event loop until `done` holds or `timeout_ms` passes; true when `done` held.
  static bool run_until(const std::function<bool()>& done, int timeout_ms);
  // Whether the event loop has ended (the last window closed, or quit()).
  bool finished() const;
  // Downloads waiting for the user to choose where to save them.
  std::size_t pending_save_dialogs() const;
  // Whether the web content process runs in WebKit's sandbox.
  bool web_sandbox_enabled() const;
  // The folders of the web view's stored data and caches, as its data manager has them (none
  // when the data is kept in memory only).
  std::vector<std::string> web_data_folders() const;
  void quit() override;

  // The address the window's page shows now (empty when there is no such window).
  std::string page_url(std::string_view label);
  // Calls `body` as an async JavaScript function in the window's page (awaiting a returned
  // promise) and hands over the result as JSON text. UI thread.
  void call_in_page(std::string_view label, const std::string& body,
                    std::function<void(Result<std::string> json)> done);
  // Saves the visible part of the window's page as a PNG file. UI thread.
  void snapshot_png(std::string_view label, std::string path,
                    std::function<void(Result<void>)> done);

  struct Impl;

private:
  friend class GtkShellBuilder;
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class GtkShellBuilder final : public ShellBuilder {
public:
  GtkShellBuilder();
  ~GtkShellBuilder() override;

  void add_plugin(std::unique_ptr<ShellPlugin> plugin) override;
  void set_command_handler(CommandHandler handler) override;
  void set_setup(std::function<Result<void>(Shell& shell)> setup) override;
  [[nodiscard]] Result<std::unique_ptr<ShellRuntime>> build(AppContext context) override;

  // build() with the concrete type. kUnavailable when no display can be opened.
  [[nodiscard]] Result<std::unique_ptr<GtkShell>> build_gtk(AppContext context);

  // Runs on the shell once it is built, before the builder hands it over: where an executable
  // puts hands of its own on the shell (a snapshot, a test's driver) without a builder of its own.
  void when_built(std::function<void(GtkShell& shell)> hook);

  // Once page calls of `large_bytes` and up (a request or an answer) have stopped for a moment,
  // with none in flight, `give_back` runs on the UI thread: where a program that keeps freed
  // memory for a burst of large calls returns it.
  void give_back_memory_after_large_calls(std::size_t large_bytes, std::function<void()> give_back);

private:
  std::vector<std::unique_ptr<ShellPlugin>> plugins_;
  CommandHandler handler_;
  std::function<Result<void>(Shell&)> setup_;
  std::function<void(GtkShell&)> when_built_;
  std::size_t large_call_bytes_ = 0;
  std::function<void()> give_back_memory_;
};

} // namespace lm::platform::gtk
