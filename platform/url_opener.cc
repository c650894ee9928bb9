#include "platform/url_opener.h"

#include "base/ascii.h"
#include "base/unicode.h"

namespace lm::platform {
namespace {

// The header name as a mail program reads it: percent-decoded and in lower case.
std::string header_name(std::string_view raw) {
  return ascii::lowered(ascii::percent_decode(raw));
}

// Whether a mailto address names a file to attach ("attach", "attachment" and the like, in
// any case or percent-encoding), among the headers after its "?".
bool mailto_attaches(std::string_view url) {
  if (!ascii::istarts_with(url, "mailto:")) return false;
  std::size_t query = url.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = url.substr(query + 1);
  while (true) {
    std::size_t end = rest.find_first_of("&;");
    std::string_view field = rest.substr(0, end);
    std::string name = header_name(field.substr(0, field.find('=')));
    if (name.starts_with("attach")) return true;
    if (end == std::string_view::npos) return false;
    rest = rest.substr(end + 1);
  }
}

} // namespace

Result<void> vet_url_for_handler(std::string_view url) {
  if (url.size() > kMaxUrlBytes) {
    return fail(ErrorCode::kConfinement, "Not allowed to open url: longer than ",
                std::to_string(kMaxUrlBytes), " bytes");
  }
  for (std::size_t pos = 0; pos < url.size();) {
    auto cp = unicode::decode_utf8(url, pos);
    if (!cp) return fail(ErrorCode::kConfinement, "Not allowed to open url: not valid UTF-8");
    bool control = *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F);
    if (control || unicode::is_white_space(*cp)) {
      return fail(ErrorCode::kConfinement,
                  "Not allowed to open url: it holds a control character or a blank");
    }
  }
  if (mailto_attaches(url)) {
    return fail(ErrorCode::kConfinement,
                "Not allowed to open url: a mailto address may not attach files");
  }
  return {};
}

} // namespace lm::platform
