// Reads a command's arguments out of the page's JSON object, key by key, in the command's order.
// A failure carries the shell's invalid-arguments text naming the command and the key. with_args
// is the one shape of every arm that takes arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/result.h"
#include "src/commands/invocation.h"
#include "src/core/app_handle.h"

namespace lm::app {

class ArgReader {
public:
  ArgReader(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  [[nodiscard]] Result<std::string> text(std::string_view key) const {
    return read(key, json::read_text);
  }
  [[nodiscard]] Result<bool> boolean(std::string_view key) const {
    return read(key, json::read_bool);
  }
  [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const {
    return read(key, json::read_u32);
  }
  [[nodiscard]] Result<json::Value> value(std::string_view key) const {
    return read(key, json::read_any);
  }

  // A record or list argument read by `reader` (a function of const json::Value&).
  template <class Reader>
  auto read(std::string_view key, Reader&& reader) const
      -> decltype(reader(std::declval<const json::Value&>())) {
    LM_TRY_ASSIGN(const json::Value* v, lookup(key));
    auto r = reader(*v);
    if (!r) return tl::unexpected<Error>(invalid(key, r.error().message));
    return r;
  }

  // An injected managed state: the shell's state-not-managed error when T is not registered.
  template <class T> [[nodiscard]] Result<std::shared_ptr<T>> state(const AppHandle& app) const {
    auto s = app.states.get<T>();
    if (!s) return tl::unexpected<Error>(not_managed());
    return s;
  }

  std::string_view command() const { return command_; }

private:
  [[nodiscard]] Result<const json::Value*> lookup(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view cause) const;
  Error not_managed() const;

  std::string_view command_;
  const json::Value& args_;
};

// Reads the call's arguments with `read` (a function of (const ArgReader&, const AppHandle&)
// returning Result<Args>) and runs `body` on them (a function of Args&, which may move from
// them). When reading fails, the call is rejected with the reader's error as plain text and
// `body` does not run.
template <class Read, class Body>
void with_args(Invocation& call, AppHandle& app, Read&& read, Body&& body) {
  auto args = read(ArgReader(call.command, call.args), app);
  if (!args) {
    call.reply.reject_text(args.error().message);
    return;
  }
  body(*args);
}

} // namespace lm::app
