#include "tools/lm-invoke/headless_driver.h"

#include <future>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/task_pool.h"
#include "base/unicode.h"
#include "src/commands/app_handle.h"
#include "src/commands/arguments.h"
#include "src/commands/dispatcher.h"
#include "src/commands/error_objects.h"
#include "src/commands/managed_states.h"

namespace lm::tools {

struct HeadlessDriver::Impl {
  Impl(platform::Platform& p, const std::function<void(app::StateMap&)>& seed_states)
      : platform(p), pool(4), files(pool), app{states, pool, platform, files} {
    if (seed_states) seed_states(states);
    app::create_managed_states(states);
  }
  platform::Platform& platform;
  app::StateMap states;
  TaskPool pool;
  SerialQueue files;
  app::AppHandle app;
};

HeadlessDriver::HeadlessDriver(platform::Platform& platform) : impl_(new Impl(platform, {})) {}
HeadlessDriver::HeadlessDriver(platform::Platform& platform,
                               const std::function<void(app::StateMap&)>& seed_states)
    : impl_(new Impl(platform, seed_states)) {}
HeadlessDriver::~HeadlessDriver() {
  delete impl_;
}

namespace {
std::string err_line(std::string_view message) {
  std::string out;
  json::Writer(out).open_object().field("err", message).close_object();
  return out;
}

std::string too_long_line() {
  return err_line(fmt::format("lm-invoke: request exceeds {} bytes", app::kMaxRequestBytes));
}

// The one member named `key` of the request, nullptr when absent; a second one is an error.
Result<const json::Value*> single_member(const json::Value& request, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : request.items()) {
    if (name != key) continue;
    if (found != nullptr)
      return fail(ErrorCode::kInvalidArgument, "lm-invoke: \"", key, "\" given twice");
    found = &value;
  }
  return found;
}
} // namespace

std::string HeadlessDriver::run_line(std::string_view line) {
  if (line.size() > app::kMaxRequestBytes) return too_long_line();
  auto parsed = json::parse_strict(line);
  if (!parsed) return err_line("lm-invoke: input is not JSON: " + parsed.error().message);
  const json::Value& request = *parsed;
  if (!request.is_object()) return err_line("lm-invoke: input must be a JSON object");
  auto cmd = single_member(request, "cmd");
  if (!cmd) return err_line(cmd.error().message);
  auto args = single_member(request, "args");
  if (!args) return err_line(args.error().message);
  if (*cmd == nullptr || !(*cmd)->is_string())
    return err_line("lm-invoke: \"cmd\" must be a string");

  app::Invocation call;
  call.command = (*cmd)->get<std::string>();
  call.args = *args == nullptr ? json::Value::object() : **args;

  // Looked up first: a name that is not one of the program's commands is answered as the shell
  // answers it, without a reply ever being made.
  const app::CommandEntry* entry = app::find_command(call.command);
  if (entry == nullptr) return err_line(app::command_not_found_text(call.command));

  struct Answer {
    bool ok = false;
    std::string json;
  };
  std::promise<Answer> answered;
  std::future<Answer> reply = answered.get_future();
  call.reply = platform::PageReply([&answered](bool ok, std::string json_text) {
    answered.set_value({ok, std::move(json_text)});
  });
  app::invoke_command(*entry, std::move(call), impl_->app);
  Answer r = reply.get();
  std::string out;
  json::Writer(out).open_object().key(r.ok ? "ok" : "err").raw_json(r.json).close_object();
  return out;
}

void HeadlessDriver::run(std::istream& in, std::ostream& out) {
  // A line is held only up to the cap: the rest of a longer one is skipped unread, and the line
  // is answered with the error.
  std::string line;
  std::streambuf* source = in.rdbuf();
  while (true) {
    line.clear();
    bool too_long = false;
    bool ended = false;
    while (true) {
      const int c = source->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        ended = true;
        break;
      }
      if (c == '\n') break;
      if (line.size() == app::kMaxRequestBytes) {
        too_long = true;
        continue;
      }
      line.push_back(static_cast<char>(c));
    }
    if (ended && line.empty() && !too_long) break;
    if (too_long) {
      out << too_long_line() << '\n' << std::flush;
    } else if (!unicode::is_blank(line)) {
      out << run_line(line) << '\n' << std::flush;
    }
    if (ended) break;
  }
}

} // namespace lm::tools
