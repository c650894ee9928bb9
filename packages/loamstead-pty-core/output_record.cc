#include "loamstead-pty-core/output_record.h"

#include <array>

#include "base/json/json.h"
#include "base/unicode.h"
#include "loamstead-pty-core/redact.h"

namespace lm::pty_core {
namespace {

constexpr std::array<std::string_view, 5> kSessionKeys = {
    "sessionId", "session_id", "conversation_id", "conversationId", "sid"};
constexpr std::array<std::string_view, 5> kTimeKeys = {"timestamp", "ts", "time", "created_at",
                                                       "createdAt"};
constexpr std::array<std::string_view, 6> kIdKeys = {"uuid", "messageId", "message_id",
                                                     "id",   "event_id",  "eventId"};

// The first key whose value is a non-empty string.
template <std::size_t N>
std::optional<std::string> pick(const json::Generic& object,
                                const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    const auto& s = it->get_ref<const std::string&>();
    if (!s.empty()) return s;
  }
  return std::nullopt;
}

std::optional<std::string> pick_role(const json::Generic& object) {
  if (auto message = object.find("message"); message != object.end() && message->is_object()) {
    if (auto role = message->find("role"); role != message->end() && role->is_string()) {
      return role->get<std::string>();
    }
  }
  if (auto role = object.find("role"); role != object.end() && role->is_string()) {
    if (!role->get_ref<const std::string&>().empty()) return role->get<std::string>();
  }
  return std::nullopt;
}

} // namespace

bool may_be_json_object(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t first = 0;
  while (first < line.size() && blank(line[first])) ++first;
  std::size_t last = line.size();
  while (last > first && blank(line[last - 1])) --last;
  return last - first >= 2 && line[first] == '{' && line[last - 1] == '}';
}

std::optional<OutputRecord> make_output_record(std::string_view line, AgentTool tool,
                                               std::string_view fallback_session_id,
                                               std::uint64_t seq) {
  return make_output_record(line, tool, fallback_session_id, seq, nullptr);
}

std::optional<OutputRecord> make_output_record(std::string_view line, AgentTool tool,
                                               std::string_view fallback_session_id,
                                               std::uint64_t seq, json::Generic* parsed_out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (unicode::is_blank(line)) return std::nullopt;

  Redaction redaction = redact_text(line);
  OutputRecord record;
  record.seq = seq;
  record.tool = tool;
  record.flags = std::move(redaction.kinds);
  record.full_len = redaction.text.size();
  if (redaction.text.size() > kMaxRecordTextBytes) {
    redaction.text.resize(
        unicode::cut_at_char_boundary(redaction.text, kMaxRecordTextBytes).size());
    record.truncated = true;
    bool flagged = false;
    for (std::string_view f : record.flags) flagged |= f == kTruncatedFlag;
    if (!flagged) record.flags.push_back(kTruncatedFlag);
  }
  record.text = std::move(redaction.text);

  Result<json::Generic> parsed =
      may_be_json_object(line) ? json::parse_relaxed(line) : Result<json::Generic>(json::Generic());
  if (!parsed || !parsed->is_object()) {
    record.kind = kTextKind;
    record.session_id = std::string(fallback_session_id);
    return record;
  }
  const json::Generic& object = *parsed;
  record.session_id = pick(object, kSessionKeys).value_or(std::string(fallback_session_id));
  record.timestamp = pick(object, kTimeKeys);
  record.id = pick(object, kIdKeys);
  record.kind = pick(object, kRecordKindKeys).value_or(std::string(kUnnamedKind));
  record.role = pick_role(object);
  if (parsed_out != nullptr) *parsed_out = std::move(*parsed);
  return record;
}

} // namespace lm::pty_core
