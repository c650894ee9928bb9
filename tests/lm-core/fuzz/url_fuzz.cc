// Fuzzes the URL parser: no input may crash it, an accepted URL has a host without brackets and
// a request target that begins with "/", and its Host header reads back as the same host and
// port.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lm-core/net/url.h"

using namespace lm::core::net;

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_url(text);
  if (!parsed) {
    check(parsed.error().get_if<CoreError::Other>() != nullptr);
    return 0;
  }
  check(!parsed->host.empty());
  check(parsed->host.find_first_of("[]") == std::string::npos);
  check(parsed->path.starts_with('/'));
  check(parsed->path.find('#') == std::string::npos);
  const std::string header = host_header_value(*parsed);
  auto back = parse_url(std::string(parsed->tls ? "https://" : "http://") + header + "/");
  check(back.has_value());
  check(back->host == parsed->host);
  check(back->port == parsed->port);
  return 0;
}
