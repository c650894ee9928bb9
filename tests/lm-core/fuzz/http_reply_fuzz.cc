// Fuzzes the HTTP reply reader: head, length, chunked and read-to-end bodies, each under a small
// cap, with read boundaries chosen by the input; and checks the whole-buffer chunk decoder against
// the incremental one fed in two pieces.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "lm-core/net/chunked.h"
#include "lm-core/net/http.h"
#include "tests/support/scripted_stream.h"

using namespace lm::core::net;

namespace {

constexpr std::uint64_t kCap = 4096;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string show(const CoreResult<std::string>& r) {
  return r ? "ok:" + *r : "error:" + r.error().to_string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_read = data[0] % 17 + 1;
  const std::size_t split = data[1];
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  auto script = std::make_shared<lm::test::Script>();
  script->send(input);
  script->max_read = data[0] >= 128 ? SIZE_MAX : max_read;
  lm::test::ScriptedStream stream(script);
  const ParsedUrl url{"h", "/", 80, false, false};
  auto response = perform_request(stream, url, HttpRequest(HttpMethod::kGet), "fuzz", kCap);
  if (response) check(response->body.size() <= kCap);

  // Whole-buffer and incremental chunk decoding agree wherever the input is cut.
  const auto whole = decode_chunked(input, "h");
  ChunkedDecoder decoder;
  std::string out;
  const std::size_t cut = std::min(split, input.size());
  CoreResult<std::string> fed = lm::core::net::core_fail(CoreError::other("unset"));
  auto first = decoder.feed(std::string_view(input).substr(0, cut), out, "h");
  if (!first) {
    fed = lm::core::net::core_fail(first.error());
  } else if (*first == ChunkedDecoder::State::kDone) {
    fed = out;
  } else if (auto second = decoder.feed(std::string_view(input).substr(cut), out, "h"); !second) {
    fed = lm::core::net::core_fail(second.error());
  } else if (*second == ChunkedDecoder::State::kDone) {
    fed = out;
  } else {
    fed = lm::core::net::core_fail(
        CoreError::invalid_response("h", std::string(decoder.truncation_message())));
  }
  check(show(whole) == show(fed));
  return 0;
}
