// Fuzzes the relay message reader: no input may crash it, a text holding a NUL byte, opening
// with a byte-order mark or over the size limit is never a usable message, the ids it hands on
// are never empty, and the record readers and encoders run over whatever the input holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "lm-relay/relay_message.h"

using namespace lm::relay;

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RelayMessage message = parse_relay_message(text);
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF") ||
      text.size() > kMaxRelayMessageBytes) {
    check(std::holds_alternative<RelayUnknown>(message));
  }
  if (const auto* s = std::get_if<RelaySubscribed>(&message)) check(!s->device_id.empty());
  if (const auto* c = std::get_if<RelayCancel>(&message)) check(!c->job_id.empty());
  if (const auto* j = std::get_if<RelayJob>(&message)) check(!j->job.job_id.empty());

  if (auto value = lm::json::parse_relaxed(text)) {
    (void)read_agent_job(*value);
    (void)read_agent_job_context(*value);
    (void)read_agent_job_message(*value);
  }
  // What the device sends reads back as a message it ignores.
  const std::string_view half = text.substr(0, text.size() / 2);
  const std::string_view rest = text.substr(text.size() / 2);
  check(std::holds_alternative<RelayIgnored>(
            parse_relay_message(encode_agent_error(half, "E", rest))) ||
        encode_agent_error(half, "E", rest).size() > kMaxRelayMessageBytes);
  check(std::holds_alternative<RelayIgnored>(
            parse_relay_message(encode_agent_event(half, ContentDelta{std::string(rest)}))) ||
        encode_agent_event(half, ContentDelta{std::string(rest)}).size() > kMaxRelayMessageBytes);
  return 0;
}
