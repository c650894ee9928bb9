// The real GTK shell around the application, in the test process, under Xvfb: the test drives
// the event loop and runs scripts in the pages.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/linux/linux_platform.h"
#include "platform/web_assets.h"
#include "src/app/app_definition.h"
#include "src/app/run.h"

namespace lm::test {

class GuiShell : public testing::Test {
protected:
  // The deployment environment the application speaks for.
  static constexpr std::string_view kEnvironment = "production";

  // Builds the application and the real shell, starts them and waits for the page of "main".
  void start(const std::function<void(platform::AppContext&)>& tweak = {}) {
    ASSERT_NO_FATAL_FAILURE(launch(tweak));
    ASSERT_TRUE(wait_ready("main")) << ended();
  }

  // start() without the wait: the windows are made and their pages asked for, none shown yet.
  void launch(const std::function<void(platform::AppContext&)>& tweak = {}) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "GUI tests run under scripts/with-test-services.sh";
    application_ = std::make_unique<app::Application>(platform_.services(), kEnvironment);
    platform::gtk::GtkShellBuilder builder;
    application_->wire(builder);
    if (configure_builder_) configure_builder_(builder);
    auto context = app::build_app_context(web::embedded_assets());
    ASSERT_TRUE(context);
    // Each test process is its own instance: the identifier names the single instance on the
    // shared session bus (and the configuration folder).
    context->config.identifier = "org.loamstead.test.shell" + std::to_string(getpid());
    if (tweak) tweak(*context);
    auto shell = builder.build_gtk(std::move(*context));
    ASSERT_TRUE(shell) << shell.error().message;
    shell_ = std::move(*shell);
    application_->attach(*shell_);
    ASSERT_TRUE(shell_->start());
  }

  // For a failure message: whether the shell's event loop has ended ("" while it runs).
  std::string ended() const {
    return shell_ && shell_->finished() ? "the shell has ended (its windows closed, or it quit)"
                                        : "";
  }

  // Runs an async function body in the window's page; its result as JSON text. Once the shell
  // has ended, or the test has failed fatally (its start, say), no page answers: the call fails
  // at once with the reason instead of waiting out its time.
  Result<std::string> js(std::string_view label, std::string body, int timeout_ms = 8000) {
    if (HasFatalFailure()) return fail(ErrorCode::kUnavailable, "the test has already failed");
    if (shell_->finished()) return fail(ErrorCode::kUnavailable, ended());
    // The answer may come after a timeout, so it lands in storage the callback owns.
    auto out = std::make_shared<std::optional<Result<std::string>>>();
    shell_->call_in_page(label, std::move(body),
                         [out](Result<std::string> r) { *out = std::move(r); });
    if (!shell_->run_until([&] { return out->has_value() || shell_->finished(); }, timeout_ms)) {
      return fail(ErrorCode::kTimeout, "page did not answer");
    }
    if (!out->has_value()) return fail(ErrorCode::kUnavailable, ended());
    return **out;
  }

  bool wait_ready(std::string_view label) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (std::chrono::steady_clock::now() < deadline && !shell_->finished()) {
      auto state = js(label, "return document.documentElement.dataset.lmState || '';", 1000);
      if (state && *state == "\"ready\"") return true;
      shell_->run_until([] { return false; }, 50);
    }
    return false;
  }

  // The page's answer to invoke(cmd, args) as "ok <json>" or "err <json>".
  std::string invoke(std::string_view label, std::string_view cmd, std::string_view args_js,
                     int timeout_ms = 8000) {
    auto r = js(label,
                "try { return ['ok', await window.__LM_IPC__.invoke(" + json::quote(cmd) + ", " +
                    std::string(args_js) + ")]; } catch (e) { return ['err', e]; }",
                timeout_ms);
    if (!r) return "page error: " + r.error().message;
    auto parsed = json::parse_relaxed(*r);
    if (!parsed || !parsed->is_array() || parsed->size() != 2) return "bad answer: " + *r;
    return (*parsed)[0].get<std::string>() + " " + json::write((*parsed)[1]);
  }

  platform::LinuxPlatform platform_;
  // What a test sets on the shell's builder before it is built, as the program sets it.
  std::function<void(platform::gtk::GtkShellBuilder&)> configure_builder_;
  std::unique_ptr<app::Application> application_;
  std::unique_ptr<platform::gtk::GtkShell> shell_;
};

} // namespace lm::test
