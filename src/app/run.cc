#include "src/app/run.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log.h"
#include "src/agent_relay/process_exit.h"
#include "src/app/app_definition.h"
#include "src/commands/dispatcher.h"
#include "src/commands/error_objects.h"
#include "src/commands/managed_states.h"
#include "src/deep_link/deep_link.h"
#include "src/deep_link/window_deep_link_host.h"
#include "src/device_factor/device_factor.h"
#include "src/plugins/core_plugins.h"
#include "src/plugins/deep_link_plugin.h"
#include "src/plugins/fs_plugin.h"
#include "src/plugins/opener_plugin.h"
#include "src/plugins/single_instance_plugin.h"
#include "src/plugins/window_state_plugin.h"

namespace lm::app {
namespace {

constexpr std::string_view kHoistPrefix = "hoist-";

struct ContextJob {
  platform::EmbeddedAssets assets;
  const ContextBuilder* build = nullptr;
  std::optional<Result<platform::AppContext>> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    job->result = (*job->build)(job->assets);
  } catch (const std::exception& e) {
    job->result = Result<platform::AppContext>(fail(ErrorCode::kInternal, e.what()));
  } catch (...) {
    job->result = Result<platform::AppContext>(fail(ErrorCode::kInternal, "unknown failure"));
  }
  return nullptr;
}

[[noreturn]] void fatal(std::string_view message) {
  (void)std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  (void)std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

} // namespace

Result<platform::AppContext> build_context_on_thread(platform::EmbeddedAssets assets,
                                                     const ContextBuilder& build) {
  ContextJob job{assets, &build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail(ErrorCode::kUnavailable,
                "unable to create thread with 8MiB stack: ", std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (!job.result) return fail(ErrorCode::kInternal, "the context thread ended without a result");
  return std::move(*job.result);
}

Application::Application(platform::Platform& platform, std::string_view environment)
    : platform_(platform),
      pool_(4), handle_{states_, pool_, platform_, files_, keys_, environment} {
  on_open_url = [](AppHandle& app, const std::vector<std::string>& urls) {
    if (app.platform.windows == nullptr || app.platform.events == nullptr) return;
    WindowDeepLinkHost host(*app.platform.windows, *app.platform.events);
    lm::app::on_open_url(host, urls, std::cerr);
  };
  on_forwarded = [] {
    (void)std::fflush(nullptr);
    std::exit(0);
  };
}

void Application::set_launch(std::vector<std::string> args, std::string cwd) {
  launch_args_ = std::move(args);
  launch_cwd_ = std::move(cwd);
}

void register_shell_plugins(platform::ShellBuilder& builder, Application& application) {
  std::shared_ptr<const ResolvedCapability> capability = app_capability();
  platform::Platform& services = application.platform();
  builder.add_plugin(
      std::make_unique<OpenerPlugin>(capability, services.url_opener, application.pool()));
  builder.add_plugin(std::make_unique<DeepLinkPlugin>(application.launch_args()));
  builder.add_plugin(std::make_unique<WindowStatePlugin>());
  auto fs = std::make_unique<FsPlugin>(capability, application.file_queue());
  services.fs_scope = fs.get(); // binding the paired folder widens the plugin's scope
  builder.add_plugin(std::move(fs));
  builder.add_plugin(std::make_unique<SingleInstancePlugin>(
      services.single_instance, application.launch_args(), application.launch_cwd(),
      [](platform::Shell& shell, const std::vector<std::string>& args, const std::string& cwd,
         std::string activation) {
        WindowDeepLinkHost host(shell.windows(), shell.events(), std::move(activation));
        on_second_instance(host, args, cwd);
      },
      [&application] {
        if (application.on_forwarded) application.on_forwarded();
      }));
  builder.add_plugin(std::make_unique<EventPlugin>());
  builder.add_plugin(std::make_unique<AppPlugin>());
  for (const std::string& name : unoffered_plugin_names()) {
    builder.add_plugin(std::make_unique<UnofferedPlugin>(name, capability));
  }
}

void Application::wire(platform::ShellBuilder& builder) {
  register_shell_plugins(builder, *this);
  builder.set_command_handler(
      [this](platform::PageCall& call) { return dispatch_page_call(call, handle_); });
  builder.set_setup([this](platform::Shell& shell) { return setup_app(shell, *this); });
}

void Application::attach(platform::Shell& shell) {
  platform_.windows = &shell.windows();
  platform_.events = &shell.events();
}

Result<void> setup_app(platform::Shell& shell, Application& application) {
  create_managed_states(application.states());
  if (application.on_open_url) {
    shell.listen(std::string(kOpenUrlEvent), [&application](std::string_view payload) {
      auto parsed = json::parse_relaxed(payload);
      if (!parsed || !parsed->is_array()) return;
      std::vector<std::string> urls;
      for (const auto& v : *parsed) {
        if (!v.is_string()) return;
        auto url = parse_absolute_url(v.get<std::string>());
        if (!url) return;
        urls.push_back(std::move(*url));
      }
      application.on_open_url(application.handle(), std::move(urls));
    });
  }
  AppHandle& app = application.handle();
  shell.set_window_event_handler(
      "main", [&app](const platform::WindowEvent& e) { on_main_window_event(app, e); });
  return {};
}

void on_main_window_event(AppHandle& app, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::kCloseRequested) return;
  platform::WindowHost* windows = app.platform.windows;
  if (windows == nullptr) return;
  for (const std::string& label : windows->labels()) {
    if (!label.starts_with(kHoistPrefix)) continue;
    Result<void> closed = windows->request_close(label);
    if (!closed) {
      log::warn("loamstead_app_lib", {{"message", fmt::format("main close: failed to close {}: {}",
                                                              label, closed.error().message)}});
    }
  }
}

void run(Startup startup) {
  // The process ends from within the event loop with pool tasks possibly still running, and the
  // first of them (posted below, before the setup hook) already uses OpenSSL.
  agent_relay::keep_libraries_through_exit();
  static platform::Platform no_services;
  platform::Platform& services = startup.platform != nullptr ? *startup.platform : no_services;
  std::unique_ptr<platform::ShellBuilder> builder = startup.make_shell_builder();
  // Never destroyed: the process ends from within the event loop with the states in place.
  auto* application = new Application(services, startup.environment);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  application->set_launch(std::move(startup.args), ec ? std::string() : cwd.string());
  application->wire(*builder);

  ContextBuilder make_context =
      startup.make_context ? startup.make_context : ContextBuilder(build_app_context);
  Result<platform::AppContext> context =
      build_context_on_thread(startup.embedded_assets(), make_context);
  if (!context) {
    if (context.error().code == ErrorCode::kUnavailable) fatal(context.error().message);
    fatal("failed to create the generated application context: " + context.error().message);
  }
  auto shell = builder->build(std::move(*context));
  if (!shell) fatal("error while running Loamstead: " + shell.error().message);
  application->attach(**shell);
  // The keyring's connection is opened while the web process starts, not by the device factor's
  // first command on the window's thread while the page waits for it.
  application->pool().post(
      [&services] { device_factor::prepare(device_factor::services_of(services)); });
  // A signal that asks the program to end ends the event loop, so the program ends the way it
  // does when its last window closes; should the loop not end in time, the watcher ends it.
  static std::atomic<int> ended_by{0};
  platform::ShellRuntime* runtime = shell->get();
  auto end_relay = [application] {
    agent_relay::end_relay_for_exit(
        application->states().get<agent_relay::AgentRelayState>().get());
  };
  if (startup.watch_end_signals && startup.end_as_signalled) {
    auto watched = startup.watch_end_signals(
        [runtime, end_relay, end_as_signalled = startup.end_as_signalled](int signal) {
          ended_by.store(signal);
          runtime->post_to_ui([runtime] { runtime->quit(); });
          std::this_thread::sleep_for(kSignalQuitWait);
          end_relay();
          end_as_signalled(signal);
        });
    if (!watched) log::warn("loamstead_app_lib", {{"message", watched.error().message}});
  }
  Result<void> ran = (*shell)->run();
  // Whatever ended the loop, no tool of a relay job outlives the program.
  end_relay();
  if (!ran) fatal("error while running Loamstead: " + ran.error().message);
  (void)std::fflush(nullptr);
  if (const int signal = ended_by.load(); signal != 0 && startup.end_as_signalled)
    startup.end_as_signalled(signal);
  std::exit(0);
}

} // namespace lm::app
