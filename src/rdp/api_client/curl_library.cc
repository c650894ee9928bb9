#include "src/rdp/api_client/curl_library.h"

#include "base/shared_library.h"

namespace lm::rdp::api {
namespace {

// The soname of Debian's libcurl4 and the version its OpenSSL build gives its symbols.
constexpr const char* kSoname = "libcurl.so.4";
constexpr const char* kSymbolVersion = "CURL_OPENSSL_4";

[[nodiscard]] tl::expected<CurlLibrary, std::string> open_library() {
  auto handle = open_shared_library(kSoname);
  if (!handle) {
    return tl::unexpected("the HTTP library cannot be loaded (" + handle.error() +
                          "); install the package libcurl4 and try again");
  }
  CurlLibrary lib;
  std::string missing;
  int found = 0;
  const auto bind = [&](const char* name, auto& slot) {
    if (bind_function(*handle, name, slot, kSymbolVersion)) {
      ++found;
      return true;
    }
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  };
  bool ok = bind("curl_global_init", lib.global_init);
  ok &= bind("curl_easy_init", lib.easy_init);
  ok &= bind("curl_easy_setopt", lib.easy_setopt);
  ok &= bind("curl_easy_perform", lib.easy_perform);
  ok &= bind("curl_easy_getinfo", lib.easy_getinfo);
  ok &= bind("curl_easy_cleanup", lib.easy_cleanup);
  ok &= bind("curl_easy_strerror", lib.easy_strerror);
  ok &= bind("curl_slist_append", lib.slist_append);
  ok &= bind("curl_slist_free_all", lib.slist_free_all);
  ok &= bind("curl_url", lib.url);
  ok &= bind("curl_url_cleanup", lib.url_cleanup);
  ok &= bind("curl_url_set", lib.url_set);
  ok &= bind("curl_url_get", lib.url_get);
  ok &= bind("curl_free", lib.free);
  if (!ok) {
    // The handle stays open: a library another part of the process loaded is not unmapped.
    const std::string lacks =
        found == 0 ? std::string("none of its functions is of version ") + kSymbolVersion
                   : "it lacks " + missing + " of version " + kSymbolVersion;
    return tl::unexpected(std::string("the HTTP library ") + kSoname +
                          " is not libcurl's OpenSSL build (" + lacks +
                          "); install the package libcurl4 and try again");
  }
  const CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return tl::unexpected(std::string("the HTTP library could not be initialised: ") +
                          lib.easy_strerror(rc));
  }
  return lib;
}

} // namespace

tl::expected<const CurlLibrary*, std::string> curl_library() {
  // Opened once; an outcome, good or bad, holds for the process (dlopen finds nothing new later).
  static const tl::expected<CurlLibrary, std::string> opened = open_library();
  if (!opened) return tl::unexpected(opened.error());
  return &*opened;
}

} // namespace lm::rdp::api
