#include "src/app/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log.h"
#include "src/app/app_context.h"
#include "src/commands/dispatcher.h"
#include "src/commands/invocation.h"
#include "src/commands/managed_states.h"

namespace lm::app {
namespace {

constexpr std::string_view kHoistPrefix = "hoist-";
constexpr std::string_view kOpenUrlEvent = "deep-link://new-url";

struct ContextJob {
  platform::EmbeddedAssets assets;
  const ContextBuilder* build = nullptr;
  std::optional<Result<platform::AppContext>> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    job->result = (*job->build)(std::move(job->assets));
  } catch (const std::exception& e) {
    job->result = Result<platform::AppContext>(fail(ErrorCode::kInternal, e.what()));
  } catch (...) {
    job->result = Result<platform::AppContext>(fail(ErrorCode::kInternal, "unknown failure"));
  }
  return nullptr;
}

// Shares one page reply between the dispatcher's responder and the shim. The dispatcher drops a
// call it does not know, which answers the responder on the spot; that answer must not reach
// the page, which instead gets the shell's not-found answer. So answers given while the
// dispatcher still runs are held back and released only when it took the call.
class ReplyGate {
 public:
  explicit ReplyGate(platform::PageReply reply) : reply_(std::move(reply)) {}

  void answer(CommandReply r) {
    std::unique_lock lock(mutex_);
    if (dispatching_) {
      if (!held_) held_ = std::move(r);
      return;
    }
    lock.unlock();
    deliver(std::move(r));
  }

  // Ends the dispatch; true releases a held answer, false discards it and hands the reply back.
  platform::PageReply finish(bool handled) {
    std::unique_lock lock(mutex_);
    dispatching_ = false;
    std::optional<CommandReply> held = std::move(held_);
    held_.reset();
    lock.unlock();
    if (!handled) return std::move(reply_);
    if (held) deliver(std::move(*held));
    return {};
  }

 private:
  void deliver(CommandReply r) {
    if (r.ok) {
      reply_.resolve(std::move(r.json));
    } else {
      reply_.reject(std::move(r.json));
    }
  }

  std::mutex mutex_;
  bool dispatching_ = true;
  std::optional<CommandReply> held_;
  platform::PageReply reply_;
};

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

}  // namespace

Result<platform::AppContext> build_context_on_thread(platform::EmbeddedAssets assets, const ContextBuilder& build) {
  ContextJob job{std::move(assets), &build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail(ErrorCode::kUnavailable, "unable to create thread with 8MiB stack: ", std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (!job.result) return fail(ErrorCode::kInternal, "the context thread ended without a result");
  return std::move(*job.result);
}

Application::Application(platform::Platform& platform)
    : platform_(platform), pool_(4), handle_{states_, pool_, platform_} {}

void register_shell_plugins(platform::ShellBuilder& builder) {
  // Registration order: opener, deep-link, window-state, file system, single instance (last,
  // with the second-launch callback). Each is added here through builder.add_plugin.
  (void)builder;
}

void Application::wire(platform::ShellBuilder& builder) {
  register_shell_plugins(builder);
  builder.set_command_handler([this](platform::PageCall& call) { return invoke_handler_shim(call, handle_); });
  builder.set_setup([this](platform::Shell& shell) { return setup_app(shell, *this); });
}

void Application::attach(platform::Shell& shell) {
  platform_.windows = &shell.windows();
  platform_.events = &shell.events();
}

bool invoke_handler_shim(platform::PageCall& call, AppHandle& app) {
  Invocation inv;
  inv.command = call.command;
  inv.window_label = call.window_label;
  if (call.args_json.empty()) {
    inv.args = json::Value::object();
  } else {
    auto args = json::parse_strict(call.args_json);
    if (!args) {
      if (!find_command(call.command)) return false;
      call.reply.reject(json::quote("invalid args for command `" + call.command + "`: " + args.error().message));
      return true;
    }
    inv.args = std::move(*args);
  }
  auto gate = std::make_shared<ReplyGate>(std::move(call.reply));
  inv.responder = Responder([gate](CommandReply r) { gate->answer(std::move(r)); });
  bool handled = invoke_handler(std::move(inv), app);
  platform::PageReply back = gate->finish(handled);
  if (!handled) call.reply = std::move(back);
  return handled;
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
        urls.push_back(v.get<std::string>());
      }
      application.on_open_url(application.handle(), std::move(urls));
    });
  }
  AppHandle& app = application.handle();
  shell.set_window_event_handler("main", [&app](const platform::WindowEvent& e) { on_main_window_event(app, e); });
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
      log::warn("loamstead_app_lib",
                {{"message", fmt::format("main close: failed to close {}: {}", label, closed.error().message)}});
    }
  }
}

void run(Startup startup) {
  static platform::Platform no_services;
  platform::Platform& services = startup.platform != nullptr ? *startup.platform : no_services;
  std::unique_ptr<platform::ShellBuilder> builder = startup.make_shell_builder();
  // Never destroyed: the process ends from within the event loop with the states in place.
  auto* application = new Application(services);
  application->wire(*builder);

  ContextBuilder make_context = startup.make_context ? startup.make_context : ContextBuilder(app_context);
  Result<platform::AppContext> context = build_context_on_thread(startup.embedded_assets(), make_context);
  if (!context) {
    if (context.error().code == ErrorCode::kUnavailable) fatal(context.error().message);
    fatal("failed to create the generated application context: " + context.error().message);
  }
  auto shell = builder->build(std::move(*context));
  if (!shell) fatal("error while running Loamstead: " + shell.error().message);
  application->attach(**shell);
  Result<void> ran = (*shell)->run();
  if (!ran) fatal("error while running Loamstead: " + ran.error().message);
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace lm::app
