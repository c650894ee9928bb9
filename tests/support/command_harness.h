// Calls commands through the real dispatcher with real managed states and waits for the answer.
// A call enters where the shell's does, with the page's argument text, so the dispatcher's own
// reading of that text is part of every call.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/task_pool.h"
#include "platform/platform.h"
#include "src/commands/arguments.h"
#include "src/commands/dispatcher.h"
#include "src/commands/error_objects.h"
#include "src/commands/managed_states.h"
#include "src/core/app_handle.h"

namespace lm::test {

struct Answer {
  bool handled = false; // false: the dispatcher did not know the name
  bool ok = false;
  std::string json; // the success or error value as JSON text
  std::string dump() const {
    if (!handled) return "unhandled";
    return (ok ? "ok " : "err ") + json;
  }
};

class CommandHarness {
public:
  // `environment` is the deployment environment the commands speak for (a static text).
  explicit CommandHarness(platform::Platform platform = {},
                          std::string_view environment = "production")
      : platform_(platform), pool_(4), files_(pool_),
        keys_(pool_), app_{states_, pool_, platform_, files_, keys_, environment} {
    app::create_managed_states(states_);
  }

  Answer call(std::string_view command, std::string_view args_json = "{}") {
    platform::PageCall page_call;
    page_call.command = std::string(command);
    page_call.args_json = std::string(args_json);
    page_call.window_label = "main";
    // The reply owns its promise: an unhandled call's reply rejects as `page_call` is destroyed,
    // after the locals declared below it, and an answer from a task may still be inside
    // set_value() when get() has returned.
    auto done = std::make_shared<std::promise<Answer>>();
    auto reply = done->get_future();
    page_call.reply = platform::PageReply([done](bool ok, std::string json_text) {
      done->set_value({true, ok, std::move(json_text)});
    });
    if (!app::dispatch_page_call(page_call, app_))
      return {false, false, app::command_not_found_text(command)};
    return reply.get();
  }

  app::AppHandle& app() { return app_; }
  app::StateMap& states() { return states_; }

private:
  platform::Platform platform_;
  app::StateMap states_;
  TaskPool pool_;
  SerialQueue files_;
  SerialQueue keys_;
  app::AppHandle app_;
};

} // namespace lm::test
