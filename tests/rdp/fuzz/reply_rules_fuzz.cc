// Fuzzes the API reply rules over a received status and body, for the three payload kinds: no
// input may crash them, and a call only succeeds on a body of valid UTF-8 that is exactly one
// JSON value (no NUL byte, no byte-order mark, nothing after the value). The first two input
// bytes give the status.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "src/rdp/api_client/reply_rules.h"

using namespace lm;
using namespace lm::rdp::api;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <class Result> void check_outcome(const Result& result, const ReceivedReply& reply) {
  if (!result) {
    check(!result.error().display().empty());
    return;
  }
  check(unicode::is_valid_utf8(reply.body));
  check(reply.body.find('\0') == std::string::npos);
  check(!reply.body.starts_with("\xEF\xBB\xBF"));
  check(json::parse_strict(reply.body).has_value());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ReceivedReply reply;
  reply.status = 100u + (static_cast<unsigned>(data[0]) << 8 | data[1]) % 500u;
  reply.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  check_outcome(read_api_response(reply, rdp_session::read_value_envelope, json::read_any), reply);
  check_outcome(
      read_api_response(reply, rdp_session::read_list_envelope, rdp_session::read_list_resp),
      reply);
  check_outcome(read_api_response(reply, rdp_session::read_register_envelope,
                                  rdp_session::read_register_result),
                reply);
  return 0;
}
