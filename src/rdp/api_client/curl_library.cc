#include "src/rdp/api_client/curl_library.h"

#include <dlfcn.h>

namespace lm::rdp::api {
namespace {

// The soname of Debian's libcurl4 and the version its OpenSSL build gives its symbols.
constexpr const char* kSoname = "libcurl.so.4";
constexpr const char* kSymbolVersion = "CURL_OPENSSL_4";

template <typename Function>
bool bind(void* handle, const char* name, Function& slot, std::string& missing, int& found) {
  void* symbol = dlvsym(handle, name, kSymbolVersion);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<Function>(symbol);
  ++found;
  return true;
}

[[nodiscard]] tl::expected<CurlLibrary, std::string> open_library() {
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return tl::unexpected(std::string("the HTTP library cannot be loaded (") +
                          (why != nullptr ? why : kSoname) +
                          "); install the package libcurl4 and try again");
  }
  CurlLibrary lib;
  std::string missing;
  int found = 0;
  bool ok = bind(handle, "curl_global_init", lib.global_init, missing, found);
  ok &= bind(handle, "curl_easy_init", lib.easy_init, missing, found);
  ok &= bind(handle, "curl_easy_setopt", lib.easy_setopt, missing, found);
  ok &= bind(handle, "curl_easy_perform", lib.easy_perform, missing, found);
  ok &= bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing, found);
  ok &= bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing, found);
  ok &= bind(handle, "curl_easy_strerror", lib.easy_strerror, missing, found);
  ok &= bind(handle, "curl_slist_append", lib.slist_append, missing, found);
  ok &= bind(handle, "curl_slist_free_all", lib.slist_free_all, missing, found);
  ok &= bind(handle, "curl_url", lib.url, missing, found);
  ok &= bind(handle, "curl_url_cleanup", lib.url_cleanup, missing, found);
  ok &= bind(handle, "curl_url_set", lib.url_set, missing, found);
  ok &= bind(handle, "curl_url_get", lib.url_get, missing, found);
  ok &= bind(handle, "curl_free", lib.free, missing, found);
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
