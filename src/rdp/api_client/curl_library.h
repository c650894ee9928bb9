// libcurl, opened the first time the API client makes a request rather than when the program
// starts: libcurl and the dozen libraries it brings (HTTP/2, SSH, LDAP, IDN, Kerberos ...) would
// otherwise be mapped and relocated before the window opens, and would lengthen every symbol
// lookup of every library loaded after them, for a client most sessions use late or never.
#pragma once

#include <string>

#include <curl/curl.h>
#include <tl/expected.hpp>

namespace lm::rdp::api {

// The libcurl functions the client calls, with the types the header declares for them.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The library, opened and initialised (curl_global_init) once for the process and kept open; or
// why it cannot be used: it is missing, or it is not the OpenSSL build the client's certificate
// name check needs (Debian's libcurl4, not libcurl3-gnutls).
[[nodiscard]] tl::expected<const CurlLibrary*, std::string> curl_library();

} // namespace lm::rdp::api
