#include "tools/lm-invoke/headless_driver.h"

#include <future>
#include <memory>
#include <new>
#include <ostream>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/task_pool.h"
#include "base/unicode.h"
#include "platform/linux/allocator.h"
#include "src/agent_relay/process_exit.h"
#include "src/commands/arguments.h"
#include "src/commands/dispatcher.h"
#include "src/commands/error_objects.h"
#include "src/commands/managed_states.h"
#include "src/core/app_handle.h"
#include "tools/lm-invoke/line_reader.h"

namespace lm::tools {

namespace {

std::string err_line(std::string_view message) {
  std::string out;
  json::Writer(out).open_object().field("err", message).close_object();
  return out;
}

// Fixed texts, written without allocating: they answer when memory has run out.
constexpr std::string_view kNoMemoryReadingLine =
    R"({"err":"lm-invoke: out of memory while reading the request"})";
constexpr std::string_view kNoMemoryAnsweringLine =
    R"({"err":"lm-invoke: out of memory while answering the request"})";
constexpr std::string_view kRequestFailedLine = R"({"err":"lm-invoke: request failed"})";

// How long the session may be idle after large requests before their memory goes back.
constexpr int kIdleBeforeGivingBackMs = 1000;

// The one member named `key` of the request, nullptr when absent; a second one is an error.
[[nodiscard]] Result<json::Value*> single_member(json::Value& request, std::string_view key) {
  json::Value* found = nullptr;
  for (auto&& [name, value] : request.items()) {
    if (name != key) continue;
    if (found != nullptr)
      return fail(ErrorCode::kInvalidArgument, "lm-invoke: \"", key, "\" given twice");
    found = &value;
  }
  return found;
}

// What one line gets: the command's answer, or a whole error line of the driver's own.
struct Outcome {
  bool framed = false; // `json` is the command's value, to go under "ok" or "err"
  bool ok = false;
  std::string json;
};

Outcome own_error(std::string line) {
  return Outcome{false, false, std::move(line)};
}

Outcome execute(app::AppHandle& app, std::string_view line, const std::string& too_long) {
  if (line.size() > app::kMaxRequestBytes) return own_error(too_long);
  auto parsed = json::parse_strict(line);
  if (!parsed)
    return own_error(err_line("lm-invoke: input is not JSON: " + parsed.error().message));
  json::Value& request = *parsed;
  if (!request.is_object()) return own_error(err_line("lm-invoke: input must be a JSON object"));
  auto cmd = single_member(request, "cmd");
  if (!cmd) return own_error(err_line(cmd.error().message));
  auto args = single_member(request, "args");
  if (!args) return own_error(err_line(args.error().message));
  if (*cmd == nullptr || !(*cmd)->is_string())
    return own_error(err_line("lm-invoke: \"cmd\" must be a string"));

  app::Invocation call;
  call.command = (*cmd)->get<std::string>();
  // Moved, not copied: the arguments of a write are megabytes of text.
  call.args = *args == nullptr ? json::Value::object() : std::move(**args);

  // Looked up first: a name that is not one of the program's commands is answered as the shell
  // answers it, without a reply ever being made.
  const app::CommandEntry* entry = app::find_command(call.command);
  if (entry == nullptr) return own_error(err_line(app::command_not_found_text(call.command)));

  // Shared with the reply: should this thread unwind before the answer came, a task that answers
  // later still finds its promise.
  auto answered = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> reply = answered->get_future();
  call.reply = platform::PageReply([answered](bool ok, std::string json_text) {
    answered->set_value(Outcome{true, ok, std::move(json_text)});
  });
  app::invoke_command(*entry, std::move(call), app);
  return reply.get();
}

void write_line(std::ostream& out, std::string_view line) {
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.put('\n');
  out.flush();
}

} // namespace

struct HeadlessDriver::Impl {
  Impl(platform::Platform& p, std::string_view environment,
       const std::function<void(app::StateMap&)>& seed_states)
      : platform(p), pool(4), files(pool),
        keys(pool), app{states, pool, platform, files, keys, environment},
        too_long_line(
            err_line(fmt::format("lm-invoke: request exceeds {} bytes", app::kMaxRequestBytes))) {
    if (seed_states) seed_states(states);
    app::create_managed_states(states);
  }
  platform::Platform& platform;
  app::StateMap states;
  TaskPool pool;
  SerialQueue files;
  SerialQueue keys;
  app::AppHandle app;
  const std::string too_long_line; // made once: it answers without allocating
};

HeadlessDriver::HeadlessDriver(platform::Platform& platform, std::string_view environment)
    : impl_(new Impl(platform, environment, {})) {}
HeadlessDriver::HeadlessDriver(platform::Platform& platform, std::string_view environment,
                               const std::function<void(app::StateMap&)>& seed_states)
    : impl_(new Impl(platform, environment, seed_states)) {}
HeadlessDriver::~HeadlessDriver() {
  delete impl_;
}

std::size_t HeadlessDriver::answer(std::string_view line, std::ostream& out) {
  // A failed request is an error answer for its line, never the end of the session: a command's
  // answer can be large (an 8 MiB read is some 11 MB of JSON), and memory may run out after the
  // command itself has finished.
  try {
    Outcome r = execute(impl_->app, line, impl_->too_long_line);
    if (!r.framed) {
      write_line(out, r.json);
      return 0;
    }
    // Framed on the stream: the answer is never copied into a second buffer.
    out << (r.ok ? R"({"ok":)" : R"({"err":)");
    out.write(r.json.data(), static_cast<std::streamsize>(r.json.size()));
    write_line(out, "}");
    return r.json.size();
  } catch (const std::bad_alloc&) {
    write_line(out, kNoMemoryAnsweringLine);
  } catch (const std::exception& e) {
    try {
      write_line(out, err_line(std::string("lm-invoke: request failed: ") + e.what()));
    } catch (...) {
      write_line(out, kRequestFailedLine);
    }
  } catch (...) {
    write_line(out, kRequestFailedLine);
  }
  return 0;
}

void HeadlessDriver::end_for_exit() {
  agent_relay::end_relay_for_exit(impl_->states.get<agent_relay::AgentRelayState>().get());
}

void HeadlessDriver::run(int input_fd, std::ostream& out) {
  LineReader reader(input_fd, app::kMaxRequestBytes);
  // Kept from line to line (its size bounded by the request cap): a session of large writes does
  // not grow and copy a buffer again for each request.
  std::string line;
  // Whether a large request (or answer) has left memory to give back since the last time. It is
  // kept for the next large request while large ones follow each other; it goes back when a
  // small request follows them (before it is answered: a keyring lookup, say, then has the room
  // an address-space limit leaves), or when none comes for a moment.
  bool large_since_given_back = false;
  const auto give_back = [&] {
    line.shrink_to_fit();
    platform::give_back_free_memory();
    large_since_given_back = false;
  };
  for (;;) {
    if (large_since_given_back && !reader.input_within(kIdleBeforeGivingBackMs)) give_back();
    const LineReader::Status status = reader.next(line);
    switch (status) {
    case LineReader::Status::kEnd:
      return;
    case LineReader::Status::kTooLong:
      write_line(out, impl_->too_long_line);
      large_since_given_back = true;
      break;
    case LineReader::Status::kNoMemory:
      write_line(out, kNoMemoryReadingLine);
      large_since_given_back = true;
      break;
    case LineReader::Status::kLine: {
      const bool large = line.size() >= platform::kLargeRequestBytes;
      if (large_since_given_back && !large) give_back();
      if (!unicode::is_blank(line) && answer(line, out) >= platform::kLargeRequestBytes)
        large_since_given_back = true;
      if (large) large_since_given_back = true;
      break;
    }
    }
  }
}

} // namespace lm::tools
