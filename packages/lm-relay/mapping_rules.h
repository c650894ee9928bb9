// The output mapping's decisions: which members of a tool's JSON record are read, in which order,
// and what a kind or role means. Both readings of a line (the view of it, and the tree the tests
// hold the view against) take them from here; the kinds of the tools' own records are rows of
// lm-relay/record_kinds.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lm::relay::mapping {

// A top-level member, or a member of one ("message", then its "content").
struct Path {
  std::string_view outer;
  std::string_view inner = {};
};

template <std::size_t N>
constexpr bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::any_of(names, [name](std::string_view n) { return n == name; });
}

// A record's kind is named by pty_core::kRecordKindKeys; its role by "role" in its "message",
// else by a non-empty top-level "role".
inline constexpr std::string_view kRoleKey = "role";
inline constexpr std::string_view kRoleHolder = "message";

// A record that names no role takes one from its kind.
struct KindRole {
  std::string_view kind;
  std::string_view role;
};
inline constexpr std::array<KindRole, 3> kRoleOfKind = {
    {{"system", "system"}, {"user", "user"}, {"human", "user"}}};

// The roles whose text is not the tool's answer: their content gives no delta (tool calls and
// results still count).
inline constexpr std::array<std::string_view, 2> kQuietRoles = {"user", "system"};

// Where a record's content lies: the first of these present. An array of items, or a string.
inline constexpr std::array<Path, 3> kContentPaths = {
    {{"message", "content"}, {"content"}, {"payload", "content"}}};

// When the content gives no event and the role is not quiet: the first of these that is a string
// is the delta.
inline constexpr std::array<Path, 5> kLooseTextPaths = {
    {{"delta"}, {"text"}, {"message"}, {"content"}, {"payload", "message"}}};

// The member of a content item that names its type.
inline constexpr std::string_view kItemTypeKey = "type";

// Text items: the first of their keys that is a string.
inline constexpr std::array<std::string_view, 2> kTextItemTypes = {"text", "output_text"};
inline constexpr std::array<std::string_view, 2> kTextItemKeys = {"text", "content"};

// Tool calls: id, name and input each from the first of their keys present.
inline constexpr std::array<std::string_view, 2> kToolUseTypes = {"tool_use", "function_call"};
inline constexpr std::array<std::string_view, 4> kToolUseIdKeys = {"id", "toolId", "tool_use_id",
                                                                   "call_id"};
inline constexpr std::array<std::string_view, 2> kToolUseNameKeys = {"name", "toolName"};
inline constexpr std::array<std::string_view, 3> kToolUseInputKeys = {"input", "arguments", "args"};
inline constexpr std::string_view kUnnamedTool = "tool";

// Tool results: id and result each from the first of their keys present.
inline constexpr std::array<std::string_view, 2> kToolResultTypes = {"tool_result",
                                                                     "function_call_output"};
inline constexpr std::array<std::string_view, 4> kToolResultIdKeys = {"tool_use_id", "toolId",
                                                                      "call_id", "id"};
inline constexpr std::array<std::string_view, 3> kToolResultKeys = {"content", "result", "output"};

// In a result made of parts, the member of a part that holds its text.
inline constexpr std::string_view kPartTextKey = "text";

// Claude Code: a record of a subagent (started by the model's Task tool) names the tool call it
// runs under here; the main conversation's records hold null.
inline constexpr std::string_view kParentToolKey = "parent_tool_use_id";
// Claude Code's own notices (an API error, a missing login) come as assistant records of its
// made-up model, flagged as errors.
inline constexpr std::string_view kApiErrorKey = "is_api_error_message";
inline constexpr std::string_view kModelKey = "model";
inline constexpr std::string_view kSyntheticModel = "<synthetic>";
inline constexpr std::string_view kAssistantKind = "assistant";

// The role a record is read with: its own, else the one its kind implies.
std::optional<std::string> effective_role(std::optional<std::string> role, std::string_view kind);

// Whether a record of this role gives no delta.
bool is_quiet(const std::optional<std::string>& role);

// Trimming of White_Space, quick for the usual text (ASCII ends that are no white space).
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

// A text an event carries, as it may leave: redacted on its own, and cut to the record cap at a
// character boundary.
std::string outgoing(std::string text);

} // namespace lm::relay::mapping
