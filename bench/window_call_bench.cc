// The window's own command path for one 8 MiB fs_write_range call, in the real GTK shell around
// the real application (its states, plugins and window "main" with the program's page ready),
// started with the program's own allocator settings (pass --libc-allocator to see the C
// library's instead). The call fails fast once decoded (no folder is bound), as
// lm_invoke_bench's does. Two figures, each beside CPython's json.loads of the same call text:
// - BM_WindowDispatch: the call as the bridge hands it over once the page's message has come in:
//   the request's text taken out of the message (a copy), the bridge's checks of it, then the
//   command handler the shell calls (the program's lookup, the argument decode on the worker
//   pool, the answer). Goal <= 1.5x json.loads.
// - BM_PageCall: the whole page call, timed in the page around `window.__LM_IPC__.invoke`, the
//   arguments built there before the clock runs. Most of it is WebKit's: the text is copied into
//   the bridge's script world, serialised to the program's process and deserialised there. Shown,
//   no goal.
// Needs a display: run it under scripts/with-test-services.sh.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>

#include "base/base64.h"
#include "base/json/json.h"
#include "bench/ratio_report.h"
#include "bench/support/python_peer.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/linux/allocator.h"
#include "platform/linux/linux_platform.h"
#include "platform/web_assets.h"
#include "src/app/app_definition.h"
#include "src/app/run.h"

namespace {

namespace gtk = lm::platform::gtk;

bool g_libc_allocator = false;

// Calls made by the page per timed iteration (the page clock is coarse; the figure is per call).
constexpr int kCallsPerIteration = 4;

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                           ("lm-window-call-bench-" + std::to_string(::getpid()));
  return dir;
}

std::string random_base64(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> raw(bytes);
  for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
  return lm::base64_encode(raw, lm::Base64Form::kStandardPadded);
}

// The arguments of the call: lm_invoke_bench's 8 MiB write.
const std::string& write_args() {
  static const std::string text =
      R"({"relPath":"docs/report.bin","write":{"offset":4096,"old_length":512,"new_bytes_b64":")" +
      random_base64(6 * 1024 * 1024, 7) +
      R"(","if_match_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})";
  return text;
}

// The same call as one request text, as json.loads gets it (and lm-invoke reads it).
const std::string& call_text() {
  static const std::string text = R"({"cmd":"fs_write_range","args":)" + write_args() + "}";
  return text;
}

// Iterates the main context, blocking between events, until `done` holds or the time is up: the
// answers of worker threads wake it at once, as they wake the program's own loop.
bool run_loop_until(const std::function<bool()>& done, int timeout_ms) {
  GMainContext* context = g_main_context_default();
  bool timed_out = false;
  const guint timer = g_timeout_add(
      static_cast<guint>(timeout_ms),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!done() && !timed_out) g_main_context_iteration(context, TRUE);
  if (!timed_out) g_source_remove(timer);
  return done();
}

// The GTK shell builder, keeping a copy of the command handler the application gives the shell.
class HandlerTap final : public lm::platform::ShellBuilder {
public:
  explicit HandlerTap(gtk::GtkShellBuilder& inner) : inner_(inner) {}
  void add_plugin(std::unique_ptr<lm::platform::ShellPlugin> plugin) override {
    inner_.add_plugin(std::move(plugin));
  }
  void set_command_handler(lm::platform::CommandHandler handler) override {
    handler_ = handler;
    inner_.set_command_handler(std::move(handler));
  }
  void set_setup(std::function<lm::Result<void>(lm::platform::Shell&)> setup) override {
    inner_.set_setup(std::move(setup));
  }
  lm::Result<std::unique_ptr<lm::platform::ShellRuntime>>
  build(lm::platform::AppContext context) override {
    return inner_.build(std::move(context));
  }
  lm::platform::CommandHandler handler_;

private:
  gtk::GtkShellBuilder& inner_;
};

// The program's window in this process: the application wired into the real GTK shell.
class Window {
public:
  Window() {
    std::filesystem::create_directories(bench_dir());
    ::setenv("XDG_DATA_HOME", (bench_dir() / "share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (bench_dir() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (bench_dir() / "cache").c_str(), 1);
    application_ = std::make_unique<lm::app::Application>(platform_.services(), "production");
    gtk::GtkShellBuilder builder;
    HandlerTap tap(builder);
    application_->wire(tap);
    handler_ = tap.handler_;
    auto context = lm::app::build_app_context(lm::web::embedded_assets());
    if (!context) {
      error_ = context.error().message;
      return;
    }
    context->config.identifier = "org.loamstead.bench.window" + std::to_string(::getpid());
    auto shell = builder.build_gtk(std::move(*context));
    if (!shell) {
      error_ = shell.error().message;
      return;
    }
    shell_ = std::move(*shell);
    application_->attach(*shell_);
    if (!shell_->start()) {
      error_ = "the shell did not start";
      return;
    }
    for (int i = 0; i < 450; ++i) {
      auto state = js("return document.documentElement.dataset.lmState || '';", 1000);
      if (state && *state == "\"ready\"") return;
      run_loop_until([] { return false; }, 100);
    }
    error_ = "the page of window \"main\" did not get ready";
  }
  ~Window() { shell_.reset(); }

  const std::string& error() const { return error_; }
  // The program's command handler, as the shell calls it for a page's call.
  const lm::platform::CommandHandler& handler() const { return handler_; }

  // Runs an async function body in the page of "main"; its result as JSON text.
  lm::Result<std::string> js(std::string body, int timeout_ms) {
    auto out = std::make_shared<std::optional<lm::Result<std::string>>>();
    shell_->call_in_page("main", body, [out](lm::Result<std::string> r) { *out = std::move(r); });
    if (!run_loop_until([&] { return out->has_value(); }, timeout_ms))
      return lm::fail(lm::ErrorCode::kTimeout, "the page did not answer");
    return **out;
  }

private:
  lm::platform::LinuxPlatform platform_;
  std::unique_ptr<lm::app::Application> application_;
  std::unique_ptr<gtk::GtkShell> shell_;
  lm::platform::CommandHandler handler_;
  std::string error_;
};

bool needs_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") != nullptr) return true;
  state.SkipWithError("needs a display (run under scripts/with-test-services.sh)");
  return false;
}

void BM_WindowDispatch(benchmark::State& state) {
  if (!needs_display(state)) return;
  Window window;
  if (!window.error().empty()) return state.SkipWithError(window.error().c_str());
  const std::string& args = write_args();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    lm::platform::PageCall call;
    call.command = "fs_write_range";
    call.args_json.assign(args); // the bridge's copy of the message's text
    call.window_label = "main";
    call.page_url = "lm-app://localhost/index.html";
    auto answered = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto reply = answered->get_future();
    call.reply = lm::platform::PageReply([answered](bool ok, std::string json) {
      answered->set_value({ok, std::move(json)});
    });
    if (!gtk::check_bridge_request(call.command, call.args_json))
      return state.SkipWithError("the bridge refused the call");
    if (!window.handler()(call)) return state.SkipWithError("the program did not take the call");
    const auto [ok, json] = reply.get();
    if (ok || json.find("no paired root bound") == std::string::npos)
      return state.SkipWithError(("unexpected answer: " + json.substr(0, 200)).c_str());
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * call_text().size()));
  // The lowest call is set beside json.loads' lowest run (the least disturbed of each).
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["lowest_ms"] = samples.front();
    state.counters["median_ms"] = samples[samples.size() / 2];
  }
}

void BM_PageCall(benchmark::State& state) {
  if (!needs_display(state)) return;
  Window window;
  if (!window.error().empty()) return state.SkipWithError(window.error().c_str());
  // The arguments, made a page value before the clock runs.
  auto stored = window.js("window.__lmBenchArgs = JSON.parse(" + lm::json::quote(write_args()) +
                              "); return window.__lmBenchArgs.write.new_bytes_b64.length;",
                          60000);
  if (!stored) return state.SkipWithError(stored.error().message.c_str());
  const std::string calls =
      "const args = window.__lmBenchArgs; let answer = '';\n"
      "const began = performance.now();\n"
      "for (let i = 0; i < " +
      std::to_string(kCallsPerIteration) +
      "; ++i) {\n"
      "  try { answer = JSON.stringify(await window.__LM_IPC__.invoke('fs_write_range', args)); }\n"
      "  catch (e) { answer = JSON.stringify(e); }\n"
      "}\n"
      "return [performance.now() - began, answer];";
  for (auto _ : state) {
    auto r = window.js(calls, 60000);
    if (!r) return state.SkipWithError(r.error().message.c_str());
    auto parsed = lm::json::parse_relaxed(*r);
    if (!parsed || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_number())
      return state.SkipWithError(("unexpected answer: " + r->substr(0, 200)).c_str());
    const std::string answer = (*parsed)[1].get<std::string>();
    if (answer.find("no paired root bound") == std::string::npos)
      return state.SkipWithError(("unexpected answer: " + answer.substr(0, 200)).c_str());
    state.SetIterationTime((*parsed)[0].get<double>() / 1000.0 / kCallsPerIteration);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * call_text().size()));
}

// The peer: CPython's json.loads of the same call text, the lowest of `runs` inside python3.
void BM_PythonJsonLoads(benchmark::State& state) {
  lm::bench::time_python_json_loads(state, call_text(), static_cast<int>(state.range(0)));
}

BENCHMARK(BM_WindowDispatch)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PageCall)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonLoads)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--libc-allocator") == 0) {
      g_libc_allocator = true; // not a benchmark flag: taken out
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // The program's start-up settings (app/main.cc), before any thread is started.
  if (!g_libc_allocator) lm::platform::use_large_request_allocator();
  std::printf("allocator: %s\n",
              g_libc_allocator ? "the C library's own settings" : "the program's settings");
  call_text(); // built before any clock runs
  const int rc = lm::bench::run_benchmarks(argc, argv, [](const lm::bench::RecordingReporter& r) {
    std::printf("\n");
    const std::string py = "BM_PythonJsonLoads/20/iterations:1/manual_time";
    double dispatch = 0, median = 0, page = 0, peer = 0;
    if (r.figure("BM_WindowDispatch/min_time:2.000/real_time:lowest_ms", dispatch) &&
        r.figure("BM_WindowDispatch/min_time:2.000/real_time:median_ms", median) &&
        r.figure(py, peer) && peer > 0) {
      std::printf("BM_WindowDispatch lowest %.2f ms (median %.2f ms) / BM_PythonJsonLoads lowest "
                  "%.2f ms = %.2fx (goal <= 1.50x: %s)\n",
                  dispatch, median, peer, dispatch / (peer),
                  dispatch / (peer) <= 1.5 ? "met" : "missed");
    } else {
      std::printf("BM_WindowDispatch / BM_PythonJsonLoads: not measured (goal 1.50x)\n");
    }
    if (r.figure("BM_PageCall/iterations:5/manual_time", page) && r.figure(py, peer) && peer > 0)
      std::printf(
          "BM_PageCall / BM_PythonJsonLoads = %.2fx (WebKit's transfer included; no goal)\n",
          page / peer);
  });
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return rc;
}
