// The one reader of what the page sends with a call: its arguments, read key by key against a
// table with one row per key (its name once, the member it fills and the reader of its value)
// and one row per managed state the command is handed. A failure carries the shell's
// invalid-arguments text (platform::invalid_args_text) naming the command and the key.
//
//   struct FsStatArgs {
//     std::shared_ptr<fs::PairedRootState> state;
//     std::string rel_path;
//   };
//   constexpr page_args::Table kFsStat{
//       page_args::state(&FsStatArgs::state),
//       page_args::key("relPath", &FsStatArgs::rel_path, json::read_text),
//   };
//   Result<FsStatArgs> args = kFsStat.read(call.command, call.args, app);
//
// Two modes, chosen by the row:
// - strict, key() (the commands; json::Value, repeated keys kept): the arguments must be an
//   object holding the key exactly once; absent is "command <command> missing required key
//   <key>", a second one "duplicate field `<key>`", and the reader's own error is the cause.
// - relaxed, relaxed_key() (the plugins; json::Generic, the last of repeated keys counts): the
//   reader is handed the key's value, or nullptr when it is absent, and decides; its error's
//   message is the cause ("expected a path").
// Rows are read in the table's order, managed states first: the first failure is the answer.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/result.h"
#include "platform/page_errors.h"
#include "src/core/app_handle.h"

namespace lm::app::page_args {

// kInvalidArgument with the invalid-arguments text; an empty key names the arguments as a whole.
inline Error invalid(std::string_view command, std::string_view key, std::string_view cause) {
  return Error{ErrorCode::kInvalidArgument, platform::invalid_args_text(command, key, cause)};
}

// The state-not-managed error of a command handed a managed state nobody registered.
inline Error not_managed(std::string_view command) {
  return Error{ErrorCode::kInternal,
               fmt::format("state not managed for field `state` on command `{}`. You must call "
                           "`.manage()` before using this command",
                           command)};
}

// Strict: the value of `key` in the arguments, found once.
[[nodiscard]] inline Result<const json::Value*>
lookup(std::string_view command, const json::Value& args, std::string_view key) {
  if (!args.is_object()) {
    return fail(invalid(command, key,
                        fmt::format("invalid type: {}, expected a map", json::describe(args))));
  }
  const json::Value* found = nullptr;
  for (const auto& [k, v] : args.items()) {
    if (k != key) continue;
    if (found != nullptr)
      return fail(invalid(command, key, fmt::format("duplicate field `{}`", key)));
    found = &v;
  }
  if (found == nullptr) {
    return fail(
        invalid(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  return found;
}

// Strict: `key` read by `reader` (a function of const json::Value& returning a Result).
template <class Reader>
[[nodiscard]] auto read_key(std::string_view command, const json::Value& args, std::string_view key,
                            const Reader& reader)
    -> std::invoke_result_t<const Reader&, const json::Value&> {
  LM_TRY_ASSIGN(const json::Value* v, lookup(command, args, key));
  auto r = reader(*v);
  if (!r) return fail(invalid(command, key, r.error().message));
  return r;
}

// Relaxed: `key` read by `reader` (a function of const json::Generic*, nullptr when absent,
// returning a Result). The arguments are an object (plugin_args made sure of it).
template <class Reader>
[[nodiscard]] auto read_key(std::string_view command, const json::Generic& args,
                            std::string_view key, const Reader& reader)
    -> std::invoke_result_t<const Reader&, const json::Generic*> {
  const json::Generic* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) v = &*it;
  }
  auto r = reader(v);
  if (!r) return fail(invalid(command, key, r.error().message));
  return r;
}

// The document a row reads.
enum class Mode { kStrict, kRelaxed };

// One key of a command's arguments. Made by key() or relaxed_key().
template <class Args, class Member, class Reader, Mode M> struct KeyRow {
  using Record = Args;
  using Document = std::conditional_t<M == Mode::kStrict, json::Value, json::Generic>;
  using Argument = std::conditional_t<M == Mode::kStrict, const json::Value&, const json::Generic*>;
  static_assert(std::is_invocable_v<const Reader&, Argument>,
                "a strict reader takes const json::Value&, a relaxed one const json::Generic*");
  static_assert(std::is_assignable_v<
                    Member&, typename std::invoke_result_t<const Reader&, Argument>::value_type>,
                "the reader's value does not fit the member");
  static constexpr bool kIsState = false;
  static constexpr Mode kMode = M;

  std::string_view name;
  Member Args::*member;
  Reader reader;
};

// One managed state handed to a command (strict tables only).
template <class Args, class State> struct StateRow {
  using Record = Args;
  static constexpr bool kIsState = true;
  static constexpr Mode kMode = Mode::kStrict;

  std::shared_ptr<State> Args::*member;
};

template <class Args, class Member, class Reader>
constexpr KeyRow<Args, Member, Reader, Mode::kStrict> key(std::string_view name,
                                                          Member Args::*member, Reader reader) {
  return {name, member, reader};
}

template <class Args, class Member, class Reader>
constexpr KeyRow<Args, Member, Reader, Mode::kRelaxed>
relaxed_key(std::string_view name, Member Args::*member, Reader reader) {
  return {name, member, reader};
}

template <class Args, class State>
constexpr StateRow<Args, State> state(std::shared_ptr<State> Args::*member) {
  return {member};
}

// The table of one command's arguments. Built while compiling: a key named twice, a managed state
// after a key, or strict and relaxed rows mixed do not compile. Hold it in a constexpr variable.
template <class Args, class... Rows> class Table {
public:
  static constexpr Mode kMode = std::tuple_element_t<0, std::tuple<Rows...>>::kMode;
  static_assert(((Rows::kMode == kMode) && ...), "a table is strict or relaxed throughout");
  static_assert((std::is_same_v<typename Rows::Record, Args> && ...),
                "every row fills the same arguments");
  using Document = std::conditional_t<kMode == Mode::kStrict, json::Value, json::Generic>;

  consteval explicit Table(Rows... rows) : rows_(rows...) {
    const std::array<bool, sizeof...(Rows)> states{Rows::kIsState...};
    const std::array<std::string_view, sizeof...(Rows)> names{name_of(rows)...};
    for (std::size_t i = 0; i < sizeof...(Rows); ++i) {
      if (i > 0 && states[i] && !states[i - 1]) throw "a managed state comes after a key";
      for (std::size_t j = i + 1; j < sizeof...(Rows); ++j) {
        if (!states[i] && !states[j] && names[i] == names[j]) throw "a key is named twice";
      }
    }
  }

  // Reads every row in order; the first failure is the error. `app` hands the managed states
  // (a relaxed table has none and takes no app).
  [[nodiscard]] Result<Args> read(std::string_view command, const Document& args,
                                  const AppHandle* app = nullptr) const {
    Args out{};
    Result<void> filled;
    std::apply(
        [&](const auto&... row) {
          // Stops at the first failure: && evaluates left to right and short-circuits.
          static_cast<void>(((filled = fill(row, command, args, app, out)) && ...));
        },
        rows_);
    if (!filled) return tl::unexpected<Error>(std::move(filled).error());
    return out;
  }
  [[nodiscard]] Result<Args> read(std::string_view command, const Document& args,
                                  const AppHandle& app) const {
    return read(command, args, &app);
  }

private:
  template <class Row> static constexpr std::string_view name_of(const Row& row) {
    if constexpr (Row::kIsState) {
      return {};
    } else {
      return row.name;
    }
  }

  template <class State>
  [[nodiscard]] static Result<void> fill(const StateRow<Args, State>& row, std::string_view command,
                                         const Document& /*args*/, const AppHandle* app,
                                         Args& out) {
    std::shared_ptr<State> s = app != nullptr ? app->states.get<State>() : nullptr;
    if (!s) return fail(not_managed(command));
    out.*row.member = std::move(s);
    return {};
  }

  template <class Member, class Reader, Mode M>
  [[nodiscard]] static Result<void> fill(const KeyRow<Args, Member, Reader, M>& row,
                                         std::string_view command, const Document& args,
                                         const AppHandle* /*app*/, Args& out) {
    LM_TRY_ASSIGN(out.*row.member, read_key(command, args, row.name, row.reader));
    return {};
  }

  std::tuple<Rows...> rows_;
};

template <class First, class... Rows>
Table(First, Rows...) -> Table<typename First::Record, First, Rows...>;

} // namespace lm::app::page_args
