// Start-up and wiring: the function that assembles the desktop shell around the application
// (plugins, command handler, setup hook, the context built on its own thread) and runs it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task_pool.h"
#include "platform/app_context.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "src/core/app_handle.h"
#include "src/core/state_map.h"

namespace lm::app {

// The size of the context thread's stack: the context builder is one long constant sequence.
inline constexpr std::size_t kContextThreadStackBytes = 8U << 20;
// The fixed name of the context thread.
inline constexpr const char* kContextThreadName = "lm-app-context";
// The exit status of a fatal start-up failure.
inline constexpr int kFatalExitStatus = 101;
// After SIGTERM, SIGINT or SIGHUP, how long the event loop has to end before the program ends
// without it.
inline constexpr std::chrono::milliseconds kSignalQuitWait{10'000};

using ContextBuilder = std::function<Result<platform::AppContext>(platform::EmbeddedAssets)>;

// Runs `build` on a new thread with an 8 MiB stack and waits for it. kUnavailable
// ("unable to create thread with 8MiB stack: …") when the thread cannot be started; the
// builder's own error (kInternal for anything it throws) otherwise.
[[nodiscard]] Result<platform::AppContext> build_context_on_thread(platform::EmbeddedAssets assets,
                                                                   const ContextBuilder& build);

// The application around one shell: the managed states, the async run time and the handle the
// commands see. Not copyable; lives as long as the shell. `environment` is the deployment
// environment's name (AppHandle::environment), a text that outlives the application.
class Application {
public:
  Application(platform::Platform& platform, std::string_view environment);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The launch's arguments (program path first) and working directory, which the deep-link
  // and single-instance plugins read. Set before wire().
  void set_launch(std::vector<std::string> args, std::string cwd);
  const std::vector<std::string>& launch_args() const { return launch_args_; }
  const std::string& launch_cwd() const { return launch_cwd_; }

  // Registers the shell plugins in their order, the command handler and the setup hook.
  void wire(platform::ShellBuilder& builder);
  // Points the platform's window and page-event services at the built shell.
  void attach(platform::Shell& shell);

  AppHandle& handle() { return handle_; }
  StateMap& states() { return states_; }

  // Called with the opened links that the deep-link plugin reports (event "deep-link://new-url");
  // by default the deep-link handler, writing its lines to standard error.
  std::function<void(AppHandle&, std::vector<std::string> urls)> on_open_url;
  // Ends a launch that handed its arguments to the running instance; by default exits with 0.
  std::function<void()> on_forwarded;

  TaskPool& pool() { return pool_; }
  SerialQueue& file_queue() { return files_; }
  SerialQueue& key_queue() { return keys_; }
  platform::Platform& platform() { return platform_; }

private:
  platform::Platform& platform_;
  std::vector<std::string> launch_args_;
  std::string launch_cwd_;
  StateMap states_;
  TaskPool pool_;
  SerialQueue files_{pool_};
  SerialQueue keys_{pool_};
  AppHandle handle_;
};

// Registers the shell's plugins in their fixed order: opener, deep-link, window-state, file
// system (which becomes the platform's FsScope), single instance (with on_second_instance), then
// the event and app plugins and the plugins whose commands this platform does not offer.
void register_shell_plugins(platform::ShellBuilder& builder, Application& application);

// The setup hook: creates the three managed states, subscribes to opened deep links and installs
// on_main_window_event on window "main" (nothing when there is no such window). Always succeeds.
[[nodiscard]] Result<void> setup_app(platform::Shell& shell, Application& application);

// The main window's event handler: on its close request, asks every window whose label begins
// with "hoist-" to close (failures are logged as WARN and skipped). Other events are ignored.
void on_main_window_event(AppHandle& app, const platform::WindowEvent& event);

// What the executable hands to run.
struct Startup {
  std::function<std::unique_ptr<platform::ShellBuilder>()> make_shell_builder;
  std::function<platform::EmbeddedAssets()> embedded_assets;
  platform::Platform* platform =
      nullptr;                   // the non-GUI services; windows/events come from the shell
  std::vector<std::string> args; // the process's arguments, program path first
  // The deployment environment's name the executable was built for (AppHandle::environment).
  std::string_view environment;
  ContextBuilder make_context; // build_app_context when empty
  // The executable's watch of the signals that ask it to end (SIGTERM, SIGINT, SIGHUP): calls its
  // argument with the signal's number on a thread of its own. With both set, such a signal ends
  // the event loop, the program ends as when its last window closed, and then as the signal
  // would have (end_as_signalled, which does not return). Empty: the signals end it at once.
  std::function<Result<void>(std::function<void(int)>)> watch_end_signals;
  std::function<void(int)> end_as_signalled;
};

// Assembles and runs the program; never returns. The process exits with 0 when the event loop
// ends, with 101 after a report on standard error when start-up fails.
[[noreturn]] void run(Startup startup);

} // namespace lm::app
