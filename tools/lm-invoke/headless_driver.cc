#include "tools/lm-invoke/headless_driver.h"

#include <future>
#include <istream>
#include <ostream>

#include "base/json/json.h"
#include "base/task_pool.h"
#include "base/unicode.h"
#include "src/commands/app_handle.h"
#include "src/commands/arguments.h"
#include "src/commands/dispatcher.h"
#include "src/commands/managed_states.h"

namespace lm::tools {

struct HeadlessDriver::Impl {
  Impl(platform::Platform& p, const std::function<void(app::StateMap&)>& seed_states)
      : platform(p), pool(4), app{states, pool, platform} {
    if (seed_states) seed_states(states);
    app::create_managed_states(states);
  }
  platform::Platform& platform;
  app::StateMap states;
  TaskPool pool;
  app::AppHandle app;
};

HeadlessDriver::HeadlessDriver(platform::Platform& platform) : impl_(new Impl(platform, {})) {}
HeadlessDriver::HeadlessDriver(platform::Platform& platform, const std::function<void(app::StateMap&)>& seed_states)
    : impl_(new Impl(platform, seed_states)) {}
HeadlessDriver::~HeadlessDriver() { delete impl_; }

namespace {
std::string err_line(std::string_view message) { return "{\"err\":" + json::quote(message) + "}"; }
}  // namespace

std::string HeadlessDriver::run_line(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return err_line("lm-invoke: input is not JSON: " + parsed.error().message);
  const json::Value& request = *parsed;
  if (!request.is_object()) return err_line("lm-invoke: input must be a JSON object");
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return err_line("lm-invoke: \"cmd\" must be a string");

  app::Invocation call;
  call.command = cmd->get<std::string>();
  auto args = request.find("args");
  call.args = args == request.end() ? json::Value::object() : *args;

  std::promise<app::CommandReply> answered;
  std::future<app::CommandReply> reply = answered.get_future();
  call.responder = app::Responder([&answered](app::CommandReply r) { answered.set_value(std::move(r)); });
  std::string name = call.command;
  if (!app::invoke_handler(std::move(call), impl_->app)) {
    // The dispatcher dropped the call; the shell answers that the command does not exist.
    reply.wait();
    return err_line(app::command_not_found_text(name));
  }
  app::CommandReply r = reply.get();
  return (r.ok ? "{\"ok\":" : "{\"err\":") + r.json + "}";
}

void HeadlessDriver::run(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    if (unicode::is_blank(line)) continue;
    out << run_line(line) << '\n' << std::flush;
  }
}

}  // namespace lm::tools
