#include "src/rdp/api_client/api_client.h"

#include <cstring>
#include <limits>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "lm-core/environment.h"
#include "lm-core/net/conn.h"
#include "lm-core/net/http.h"
#include "lm-core/net/tls_server_name.h"
#include "src/rdp/api_client/curl_library.h"

namespace lm::rdp::api {
namespace {

constexpr std::string_view kLogTarget = "loamstead_rdp_session::api_client";

// The host of `url` as the certificate must name it: a DNS name, or an IP address without the
// brackets of its URL form. Empty when libcurl cannot read the URL.
std::string certificate_host(const CurlLibrary& lib, const std::string& url) {
  std::unique_ptr<CURLU, decltype(lib.url_cleanup)> parsed(lib.url(), lib.url_cleanup);
  char* host = nullptr;
  if (!parsed || lib.url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      lib.url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return {};
  }
  std::string out(host);
  lib.free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  return out;
}

// Before libcurl's own name check, OpenSSL checks the name during the handshake against the
// certificate's subject alternative names only: libcurl alone would take the subject's common
// name when a certificate has no alternative name, and a common name must never match.
CURLcode on_ssl_context(CURL* /*unused*/, void* ssl_ctx, void* host_text) {
  const auto& host = *static_cast<const std::string*>(host_text);
  return core::net::expect_server_name(SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_ctx)), host)
             ? CURLE_OK
             : CURLE_SSL_CERTPROBLEM;
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  bool head_received = false;
  unsigned status = 0;
  std::optional<std::uint64_t> content_length;
  std::string body;
  ReceivedReply::Fault fault = ReceivedReply::Fault::kNone;
};

// Called for every header line libcurl reads (interim 1xx responses too). libcurl parses the status
// line and Content-Length itself; at the blank line ending a final (non-1xx) head its values are
// taken and the head counts as received.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  if (t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200)
    return n;
  t->status = static_cast<unsigned>(status);
  curl_off_t length = -1;
  if (t->lib->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    t->content_length = static_cast<std::uint64_t>(length);
  t->head_received = true;
  if (t->content_length && *t->content_length > kApiResponseCap) {
    // Refused before any of the body is read.
    t->fault = ReceivedReply::Fault::kDeclaredTooLarge;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::size_t held = t->body.size();
  std::size_t total = n > std::numeric_limits<std::size_t>::max() - held
                          ? std::numeric_limits<std::size_t>::max()
                          : held + n;
  if (total > kApiResponseCap) {
    t->fault = ReceivedReply::Fault::kBodyTooLarge;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

struct CurlDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

// Applies the configured settings; a failure here is logged and the request goes on with
// libcurl's defaults for what could not be set.
void configure(const CurlLibrary& lib, CURL* curl, long timeout_ms) {
  CURLcode rc = lib.easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  if (rc == CURLE_OK) rc = lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (rc != CURLE_OK) {
    log::error(
        kLogTarget,
        {{"message", "building the configured HTTPS client failed; using the default client"},
         {"target", "lm-rdp-session"},
         {"error", lib.easy_strerror(rc)}});
  }
}

} // namespace

ApiClient::ApiClient(std::string base_url, std::string auth_token, long timeout_ms,
                     std::string_view extra_trust_anchors_pem)
    : base_url_(std::move(base_url)), auth_token_(std::move(auth_token)), timeout_ms_(timeout_ms),
      trust_anchors_pem_(core::net::builtin_roots_pem()) {
  if (!extra_trust_anchors_pem.empty()) {
    trust_anchors_pem_ += '\n';
    trust_anchors_pem_ += extra_trust_anchors_pem;
  }
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

ApiResult<ReceivedReply> ApiClient::send(std::string_view method, const std::string& url,
                                         std::string_view label, const std::string* body) const {
  // Every header value is checked before anything is sent: a CR or LF in the page's token would
  // start a header line of its own and a NUL would cut the token short without a word.
  std::string auth_value = "Bearer ";
  auth_value += auth_token_.view();
  // The first value that fails ends the check; its fault is the answer.
  auto header_check = core::net::check_header_value("Authorization", auth_value);
  wipe(auth_value);
  if (header_check) header_check = core::net::check_header_value("User-Agent", kUserAgent);
  if (!header_check)
    return tl::unexpected<ApiError>(
        plain_error(fmt::format("{}: {}", label, header_check.error().to_string())));

  auto loaded = curl_library();
  if (!loaded)
    return tl::unexpected<ApiError>(plain_error(fmt::format("{}: {}", label, loaded.error())));
  const CurlLibrary& lib = **loaded;
  std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init(), CurlDeleter{&lib});
  if (!curl)
    return tl::unexpected<ApiError>(
        plain_error(fmt::format("{}: cannot create an HTTP handle", label)));
  CURL* c = curl.get();
  configure(lib, c, timeout_ms_);
  char error_buffer[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_VERBOSE, 0L);
  // No redirect is followed: the bearer token must never travel to another host.
  lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots built into the program (and a test's extra anchor) only, as the network core
  // trusts: no CA file or folder of the system.
  // libcurl only reads the blob; it lives as long as this client.
  curl_blob roots{const_cast<char*>(trust_anchors_pem_.data()), trust_anchors_pem_.size(),
                  CURL_BLOB_NOCOPY};
  lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &roots);
  lib.easy_setopt(c, CURLOPT_CAINFO, nullptr);
  lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
  const std::string host = certificate_host(lib, url);
  if (host.empty() || lib.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context) != CURLE_OK ||
      lib.easy_setopt(c, CURLOPT_SSL_CTX_DATA, &host) != CURLE_OK) {
    return tl::unexpected<ApiError>(
        plain_error(fmt::format("{}: cannot set up the certificate name check", label)));
  }
  // Bodies are passed through as they come (no transparent decoding changes the capped bytes).
  lib.easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  std::string auth_header = "Authorization: Bearer ";
  auth_header += auth_token_.view();
  curl_slist* raw_headers = lib.slist_append(nullptr, auth_header.c_str());
  wipe(auth_header);
  if (body != nullptr)
    raw_headers = lib.slist_append(raw_headers, "Content-Type: application/json");
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies and wait for it.
  raw_headers = lib.slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers, SlistDeleter{&lib});
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (method == "GET") {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    // libcurl reads the body from the caller's buffer during the transfer (it is not copied).
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, body != nullptr ? body->c_str() : "");
  }

  Transfer t;
  t.lib = &lib;
  t.curl = c;
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = lib.easy_perform(c);
  // The header list held the token; wipe it before it is freed.
  for (curl_slist* h = headers.get(); h != nullptr; h = h->next)
    wipe(h->data, std::strlen(h->data));

  std::string cause =
      error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(lib.easy_strerror(rc));
  if (!t.head_received) {
    return tl::unexpected<ApiError>(
        plain_error(fmt::format("{}: {}", label, rc == CURLE_OK ? "no reply" : cause)));
  }
  ReceivedReply reply;
  reply.status = t.status;
  reply.content_length = t.content_length;
  reply.body = std::move(t.body);
  reply.fault = t.fault;
  if (rc != CURLE_OK && reply.fault == ReceivedReply::Fault::kNone) {
    reply.fault = ReceivedReply::Fault::kReadFailed;
    reply.read_error = std::move(cause);
  }
  return reply;
}

ApiResult<rdp_session::RegisterResult>
ApiClient::register_device(const RegisterDeviceRequest& request) const {
  const std::string path = "/v1/rdp/devices";
  const std::string body = write_body(request);
  auto reply = send("POST", base_url_ + path, "POST " + path, &body);
  LM_TRY(reply);
  return read_api_response(*reply, rdp_session::read_register_envelope,
                           rdp_session::read_register_result);
}

ApiResult<std::vector<rdp_session::DeviceInfo>>
ApiClient::list_devices(const ListDevicesFilter& filter) const {
  const std::string url = fmt::format("{}/v1/rdp/devices", base_url_) + list_devices_query(filter);
  auto reply = send("GET", url, "GET " + url, nullptr);
  LM_TRY(reply);
  auto list =
      read_api_response(*reply, rdp_session::read_list_envelope, rdp_session::read_list_resp);
  LM_TRY(list);
  return std::move(list->devices);
}

ApiResult<json::Value> ApiClient::trust_device(std::string_view host_device_id,
                                               const TrustDeviceRequest& request) const {
  // Ids are inserted unchanged: the commands admit only [A-Za-z0-9_-].
  const std::string path = fmt::format("/v1/rdp/devices/{}/trust", host_device_id);
  const std::string body = write_body(request);
  auto reply = send("POST", base_url_ + path, "POST " + path, &body);
  LM_TRY(reply);
  return read_api_response(*reply, rdp_session::read_value_envelope, json::read_any);
}

ApiResult<json::Value> ApiClient::untrust_device(std::string_view host_device_id,
                                                 const ViewerDeviceRequest& request) const {
  const std::string path = fmt::format("/v1/rdp/devices/{}/trust", host_device_id);
  const std::string body = write_body(request);
  auto reply = send("DELETE", base_url_ + path, "DELETE " + path, &body);
  LM_TRY(reply);
  return read_api_response(*reply, rdp_session::read_value_envelope, json::read_any);
}

ApiResult<json::Value> ApiClient::end_session(std::string_view session_id,
                                              const EndSessionRequest& request) const {
  const std::string path = fmt::format("/v1/rdp/sessions/{}", session_id);
  const std::string body = write_body(request);
  auto reply = send("DELETE", base_url_ + path, "DELETE " + path, &body);
  LM_TRY(reply);
  return read_api_response(*reply, rdp_session::read_value_envelope, json::read_any);
}

ApiClient build_api_client(std::string auth_token, std::string_view environment_name) {
  auto env = core::parse_environment(environment_name);
  return {core::api_base_url(env.value_or(core::DeployEnvironment::kProd)), std::move(auth_token)};
}

} // namespace lm::rdp::api
