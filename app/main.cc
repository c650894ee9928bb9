// The executable's entry: builds the platform services and hands them to the application's run.
// LOAMSTEAD_SCREENSHOT=<file.png> saves what window "main" shows once its page is ready (and the
// page text beside it), then closes the program: a headless machine can still see it work.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/never_destroyed.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/snapshot.h"
#include "platform/linux/allocator.h"
#include "platform/linux/command_line.h"
#include "platform/linux/glib_log_sink.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/termination_signals.h"
#include "platform/web_assets.h"
#include "src/agent_relay/process_exit.h"
#include "src/app/command_line.h"
#include "src/app/run.h"
#include "src/build_env/build_env.h"
#include "src/deep_link/deep_link.h"

namespace {

int executable_main(int argc, char** argv) {
  // The command line is read before any display, bus or platform service is touched.
  std::vector<std::string> args(argv, argv + argc);
  const lm::app::CommandLineOutcome command_line = lm::app::read_command_line(
      {"loamstead", lm::app::loamstead_help(), true, lm::app::is_route_deep_link}, args);
  if (!lm::app::report_command_line(command_line)) return command_line.exit_status;
  // Page calls take the same path as lm-invoke's requests, with the same allocator settings: with
  // the C library's own, each 8 MiB call took some 2,000 fresh pages on its worker thread.
  lm::platform::use_large_request_allocator();
  lm::platform::install_glib_log_sink();
  // Before any library use: the process exits with relay threads still running, so libraries
  // must not tear themselves down under them.
  lm::agent_relay::keep_libraries_through_exit();
  // Lives to the end of the process (run() never returns) and is never destroyed: relay job
  // threads may still use it while the process exits.
  static lm::NeverDestroyed<lm::platform::LinuxPlatform> platform;
  lm::app::Startup startup;
  startup.platform = &platform->services();
  startup.embedded_assets = lm::web::embedded_assets;
  startup.environment = lm::app::build_environment_name();
  startup.args = std::move(args);
  // The links are taken: none stays readable by other users in /proc/<pid>/cmdline.
  lm::platform::erase_command_line_arguments(argc, argv);
  const char* shot = std::getenv("LOAMSTEAD_SCREENSHOT");
  std::string shot_path = shot != nullptr ? shot : "";
  startup.make_shell_builder = [shot_path]() -> std::unique_ptr<lm::platform::ShellBuilder> {
    auto builder = std::make_unique<lm::platform::gtk::GtkShellBuilder>();
    // The memory kept for a burst of large calls goes back once they stop, as in lm-invoke.
    builder->give_back_memory_after_large_calls(lm::platform::kLargeRequestBytes,
                                                lm::platform::give_back_free_memory);
    // The snapshot is scheduled right after the shell is built.
    if (!shot_path.empty()) {
      builder->when_built([shot_path](lm::platform::gtk::GtkShell& shell) {
        lm::platform::gtk::schedule_snapshot_and_close(shell, shot_path);
      });
    }
    return builder;
  };
  startup.watch_end_signals = lm::platform::watch_termination_signals;
  startup.end_as_signalled = [](int signal) { lm::platform::end_as_signalled(signal); };
  lm::app::run(std::move(startup));
}

} // namespace

int main(int argc, char** argv) {
  return executable_main(argc, argv);
}
