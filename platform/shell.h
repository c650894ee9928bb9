// The desktop shell as the application sees it: page calls, plugins, window events, native event
// listeners and the builder that assembles a shell around an application context. The GTK
// implementation is in platform/gtk/; tests use fakes. No GTK type appears here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/app_context.h"
#include "platform/window_host.h"

namespace lm::platform {

// The largest text of one page call that a front end reads (command name and arguments
// together): the largest write (8 MiB, as base64 in its JSON) with room to spare. A front end
// refuses a longer call before it parses any of it.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{16} << 20;

// A one-shot answer channel to a pending page call. Move-only; answered at most once (later
// answers are ignored); dropped unanswered it rejects with an internal error, so no page promise
// is left pending. Thread rule: may be answered from any thread; the sink marshals to the page.
class PageReply {
public:
  using Sink = std::function<void(bool ok, std::string json_text)>;

  PageReply() = default;
  explicit PageReply(Sink sink) : sink_(std::move(sink)) {}
  PageReply(PageReply&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  PageReply& operator=(PageReply&& other) noexcept;
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply();

  // Success with a JSON text value.
  void resolve(std::string json_text) { answer(true, std::move(json_text)); }
  // Failure with a JSON text value (an error object or a JSON string).
  void reject(std::string json_text) { answer(false, std::move(json_text)); }
  // Failure with plain text, sent as a JSON string (see page_errors.h).
  void reject_text(std::string_view message);
  bool answered() const { return !sink_; }

private:
  void answer(bool ok, std::string json_text);
  Sink sink_;
};

// One call of a command by a page: the program's own ("get_env_config") or a plugin's
// ("plugin:<plugin>|<command>"). Only calls from the application's own pages get this far.
struct PageCall {
  std::string command;
  std::string args_json;    // the page's argument value as JSON text (normally an object)
  std::string window_label; // "main", "hoist-…"
  std::string page_url;     // the calling page's address (of the application's own scheme)
  PageReply reply;
};

// The program's command handler: true when it took the call (and answers it); false leaves the
// call and its reply untouched, and the shell answers command_not_found_text(). Runs on the UI
// thread.
using CommandHandler = std::function<bool(PageCall& call)>;

enum class WindowEventKind {
  kCloseRequested, // the user or the program asked the window to close; it closes afterwards
  kDestroyed,
  kResized,
  kMoved,
  kFocused,
  kUnfocused,
  kStateChanged, // maximised or full screen, or back from it
};

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
};

using WindowEventHandler = std::function<void(const WindowEvent& event)>;
using NativeListener = std::function<void(std::string_view payload_json)>;

// A plugin's view of every window: `created` runs right after a window is built, before it is
// first shown; `event` receives each window's events (besides the window's own handler).
// UI thread.
struct WindowObserver {
  std::function<void(std::string_view label)> created;
  WindowEventHandler event;
};

class Shell;

// A shell plugin: owns the commands "plugin:<name>|…", may add page scripts to the application's
// own pages and is initialised while the shell builds, in registration order.
class ShellPlugin {
public:
  virtual ~ShellPlugin() = default;
  // The name in command keys ("opener" for "plugin:opener|open_url").
  virtual std::string_view name() const = 0;
  // Scripts run at document start in the application's own pages (top frame only).
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // Called once while the shell builds, before any window exists; an error stops start-up.
  [[nodiscard]] virtual Result<void> initialize(Shell& shell) {
    (void)shell;
    return {};
  }
  // A call of "plugin:<name>|<command>": answer call.reply exactly once and return true, or
  // return false (leaving the reply untouched) when the plugin has no such command.
  virtual bool handle(std::string_view command, PageCall& call) = 0;
};

// The running shell, handed to plugins and the setup hook. Thread rule: windows() and events()
// follow their own rules; post_to_ui() is safe from any thread; the rest is UI thread only.
class Shell {
public:
  virtual ~Shell() = default;
  virtual WindowHost& windows() = 0;
  // emit() reaches the pages and the native listeners of the event.
  virtual PageEvents& events() = 0;
  virtual const AppContext& context() const = 0;
  // The registered plugin of that name, or nullptr.
  virtual ShellPlugin* plugin(std::string_view name) = 0;
  // Native listeners of shell events; the id removes the listener again.
  virtual std::uint64_t listen(std::string event, NativeListener listener) = 0;
  virtual void unlisten(std::uint64_t id) = 0;
  // Installs the window-event handler of an open window (replacing an earlier one); false when
  // no window has that label.
  virtual bool set_window_event_handler(std::string_view label, WindowEventHandler handler) = 0;
  // Runs `task` on the UI thread soon; false once the event loop has ended.
  virtual bool post_to_ui(std::function<void()> task) = 0;
  // Runs `task` on the UI thread once `delay` has passed (never after the shell is gone); false
  // when the shell has no timers or the event loop has ended.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the overrides take the task to keep it.
  virtual bool post_to_ui_after(std::chrono::milliseconds delay, std::function<void()> task) {
    (void)delay, (void)task;
    return false;
  }
  // Adds an observer of every window, for the life of the shell.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the overrides keep the observer.
  virtual void observe_windows(WindowObserver observer) { (void)observer; }
};

// A built shell that owns its windows and event loop.
class ShellRuntime : public Shell {
public:
  // Creates the configured windows, runs the setup hook, loads the pages and runs the event loop
  // on the calling thread until it ends (by default once the last window has closed). Returns
  // an error when the setup hook fails.
  [[nodiscard]] virtual Result<void> run() = 0;
  // Ends the event loop as if the last window had closed; run() then returns. UI thread.
  virtual void quit() {}
};

// Assembles a shell. Registration order is kept: plugins initialise and add their page scripts
// in the order they were added. Thread rule: one thread, before build().
class ShellBuilder {
public:
  virtual ~ShellBuilder() = default;
  virtual void add_plugin(std::unique_ptr<ShellPlugin> plugin) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Runs once when the event loop is ready: after the configured windows exist, before their
  // pages load (so no page can call before the hook has run).
  virtual void set_setup(std::function<Result<void>(Shell& shell)> setup) = 0;
  // Builds the shell (plugins initialised) from the application context.
  [[nodiscard]] virtual Result<std::unique_ptr<ShellRuntime>> build(AppContext context) = 0;
};

} // namespace lm::platform
