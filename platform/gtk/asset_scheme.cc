// The asset scheme: answers every request of the application's origin from the embedded files,
// with the content security policy on document and script answers (every context the page can
// start, workers included, is bound by it).
#include <libsoup/soup.h>

#include "base/log.h"
#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk::internal {
namespace {

// The request target after the origin: path, query and fragment.
std::string_view request_target(std::string_view uri) {
  if (uri.starts_with(kAppOrigin)) return uri.substr(kAppOrigin.size());
  std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri;
  std::size_t path = uri.find_first_of("/?#", scheme_end + 3);
  return path == std::string_view::npos ? std::string_view() : uri.substr(path);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell::Impl*>(data);
  const char* uri_c = webkit_uri_scheme_request_get_uri(request);
  std::string_view uri = uri_c == nullptr ? std::string_view() : std::string_view(uri_c);
  if (!is_app_url(uri)) {
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the application");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Result<AssetResponse> answer;
  try {
    answer = serve_asset(*shell->context.assets, request_target(uri),
                         shell->context.config.security.csp);
  } catch (...) {
    answer = fail(ErrorCode::kInternal, "asset: internal error");
  }
  if (!answer) {
    log::error("loamstead_shell",
               {{"message", "asset request failed"}, {"error", answer.error().message}});
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  // Once headers are set, the Content-Type must be among them too (nosniff is enforced).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer->content_type.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  if (answer->csp)
    soup_message_headers_replace(headers, "Content-Security-Policy", answer->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

} // namespace

void register_asset_scheme(WebKitWebContext* context, GtkShell::Impl* shell) {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

} // namespace lm::platform::gtk::internal
