// One line of a local AI tool's standard output made safe: line ending removed, redacted, capped
// at 1 MiB on a character boundary, and labelled from the keys of a JSON object line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "loamstead-pty-core/agent_tool.h"

namespace lm::pty_core {

inline constexpr std::size_t kMaxRecordTextBytes = 1 << 20;
inline constexpr std::string_view kTruncatedFlag = "TRUNCATED";

// The kind of a record whose line is not a JSON object, and of an object line that names none.
inline constexpr std::string_view kTextKind = "text";
inline constexpr std::string_view kUnnamedKind = "event";

// The members of a JSON object line that name its record's kind, in the order they are tried:
// the first whose value is a non-empty string.
inline constexpr std::array<std::string_view, 6> kRecordKindKeys = {
    "type", "record_type", "recordType", "kind", "event", "event_type"};

struct OutputRecord {
  std::uint64_t seq = 0;
  AgentTool tool = AgentTool::kClaude;
  std::string session_id;
  std::string kind; // "text" for a line that is not a JSON object
  std::optional<std::string> role;
  std::optional<std::string> id;
  std::optional<std::string> timestamp;
  std::string text;         // redacted, at most kMaxRecordTextBytes, whole characters
  std::size_t full_len = 0; // bytes of the redacted line before the cap
  bool truncated = false;
  std::vector<std::string_view> flags; // redaction kinds in order, then "TRUNCATED" when cut
};

// Only a text whose first and last non-blank characters are braces can parse as a JSON object
// (the reader refuses a byte-order mark and comments); any other line is a text record without
// running the parser.
bool may_be_json_object(std::string_view line);

// The record of one line, or nullopt for a blank line (nothing but White_Space once trailing CR
// and LF are removed). Fields are picked up from the line before redaction (a JSON object at top
// level: session, time, id and kind keys, the role rule); `text` holds the redacted line. Never
// fails. Thread rule: any thread.
std::optional<OutputRecord> make_output_record(std::string_view line, AgentTool tool,
                                               std::string_view fallback_session_id,
                                               std::uint64_t seq);

// The same, also handing back the parsed line when it is a JSON object (else `parsed` is left
// alone), so a caller that needs the value does not parse the line again.
std::optional<OutputRecord> make_output_record(std::string_view line, AgentTool tool,
                                               std::string_view fallback_session_id,
                                               std::uint64_t seq, json::Generic* parsed);

} // namespace lm::pty_core
