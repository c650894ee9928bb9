#include "src/deep_link/deep_link.h"

#include "base/ascii.h"
#include "base/json/writer.h"

namespace lm::app {
namespace {

constexpr std::string_view kPrefix = "loamstead://";
constexpr std::string_view kTag = "[lm-deep-link]";

} // namespace

std::string links_json(const std::vector<std::string>& links) {
  std::string out;
  json::Writer w(out);
  w.open_array();
  for (const auto& l : links) w.value(l);
  w.close_array();
  return out;
}

std::optional<std::string> deep_link_route_head(std::string_view link) {
  if (!ascii::istarts_with(link, kPrefix)) return std::nullopt;
  std::string_view rest = link.substr(kPrefix.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return ascii::lowered(rest);
}

bool is_route_deep_link(std::string_view link) {
  auto head = deep_link_route_head(link);
  return head && (*head == "nav" || *head == "rdp" || *head == "open" || *head == "auth-callback");
}

std::string redact_deep_link(std::string_view link) {
  auto head = deep_link_route_head(link);
  return std::string(kPrefix) + (head ? *head : "<invalid>");
}

bool keep_route_deep_link(std::string_view link, std::ostream& diagnostics) {
  if (is_route_deep_link(link)) return true;
  diagnostics << kTag << " dropped non-route deep link (" << redact_deep_link(link) << ")\n";
  return false;
}

std::optional<std::string> build_deep_link_script(const std::vector<std::string>& links) {
  std::string j = links_json(links);
  return "window.__LM_DEEP_LINK__ = " + j +
         ";if (typeof window.__LM_DEEP_LINK_HANDLE__ === 'function') {try { "
         "window.__LM_DEEP_LINK_HANDLE__(" +
         j +
         "); } catch (_) {}}window.dispatchEvent(new CustomEvent('lm:deep-link', { detail: " + j +
         " }));";
}

void on_open_url(DeepLinkHost& host, const std::vector<std::string>& urls,
                 std::ostream& diagnostics) {
  std::vector<std::string> kept;
  for (const auto& url : urls) {
    if (keep_route_deep_link(url, diagnostics)) kept.push_back(url);
  }
  diagnostics << kTag << " on_open_url fired with " << kept.size() << " forwardable URL(s)\n";
  for (const auto& link : kept)
    diagnostics << kTag << "   route = " << redact_deep_link(link) << "\n";
  diagnostics.flush();
  if (kept.empty()) return;
  host.emit(kDeepLinkReceivedEvent, links_json(kept));
  auto script = build_deep_link_script(kept);
  if (!script) return;
  for (const auto& label : host.window_labels()) host.eval_script(label, *script);
}

void on_second_instance(DeepLinkHost& host, const std::vector<std::string>& args,
                        std::string_view /*unused*/) {
  std::vector<std::string> links;
  for (const auto& a : args) {
    if (is_route_deep_link(a)) links.push_back(a);
  }
  if (links.empty()) return;
  if (!host.has_window("main")) return;
  host.focus_window("main");
  host.emit(kDeepLinkReceivedEvent, links_json(links));
}

std::optional<std::string> parse_absolute_url(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  for (char c : text) {
    // Control characters and spaces never belong in a URL's serialized form.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string out(text);
  for (std::size_t i = 0; i < colon; ++i) out[i] = ascii::lower(out[i]);
  return out;
}

} // namespace lm::app
