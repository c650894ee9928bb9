// The desktop program for the loopback deployment, as app/main.cc builds it (the GTK shell, the
// web interface, the watch of the signals that end it), with a test's hands on it: once the page
// is up it calls agent_relay_start from the page and prints the answer ("relay: <json>"), and a
// line "close" on standard input asks window "main" to close as a user would.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/never_destroyed.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/termination_signals.h"
#include "platform/web_assets.h"
#include "src/agent_relay/process_exit.h"
#include "src/app/run.h"

namespace {

constexpr const char* kStartRelay =
    "for (let i = 0; i < 100 && !window.__LM_IPC__; i++) await new Promise(r => setTimeout(r, 50));"
    "try { await window.__LM_IPC__.invoke('agent_relay_start',"
    " { deviceId: 'dev-1', authToken: 'tok-A' }); return 'started'; }"
    " catch (e) { return 'failed: ' + e; }";

// Calls agent_relay_start from the page once it is up; a call cut off by the page loading again
// is made again, half a second later, up to 60 times.
void start_relay(lm::platform::gtk::GtkShell* gtk, int attempt) {
  (void)gtk->post_to_ui_after(std::chrono::milliseconds(500), [gtk, attempt] {
    gtk->call_in_page("main", kStartRelay, [gtk, attempt](lm::Result<std::string> json) {
      if (!json && attempt < 60) return start_relay(gtk, attempt + 1);
      std::cout << "relay: " << (json ? *json : json.error().message) << std::endl;
    });
  });
}

// Puts the test's hands on the built shell: the relay started from the page, and "close" read from
// standard input.
void drive(lm::platform::gtk::GtkShell& shell) {
  lm::platform::gtk::GtkShell* gtk = &shell;
  start_relay(gtk, 0);
  // Plain reads of descriptor 0: a thread waiting in stdio's stdin would hold its lock, which
  // the program's exit takes to flush every stream.
  std::thread([gtk] {
    std::string input;
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return;
      input.append(buf, static_cast<std::size_t>(n));
      if (input.find("close\n") == std::string::npos) continue;
      input.clear();
      gtk->post_to_ui([gtk] { (void)gtk->windows().request_close("main"); });
    }
  }).detach();
}

} // namespace

int main(int argc, char** argv) {
  lm::agent_relay::keep_libraries_through_exit();
  static lm::NeverDestroyed<lm::platform::LinuxPlatform> platform;
  lm::app::Startup startup;
  startup.platform = &platform->services();
  startup.embedded_assets = lm::web::embedded_assets;
  startup.environment = "local";
  startup.args = std::vector<std::string>(argv, argv + argc);
  startup.make_shell_builder = []() -> std::unique_ptr<lm::platform::ShellBuilder> {
    auto builder = std::make_unique<lm::platform::gtk::GtkShellBuilder>();
    builder->when_built(drive);
    return builder;
  };
  startup.watch_end_signals = lm::platform::watch_termination_signals;
  startup.end_as_signalled = [](int signal) { lm::platform::end_as_signalled(signal); };
  lm::app::run(std::move(startup));
}
