#include "platform/request_policy.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/json/writer.h"
#include "platform/navigation_policy.h"

namespace lm::platform {
namespace {

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The policy's directives by name, each with its sources; the first of a name counts, as in the
// policy itself.
Directives parse_policy(std::string_view csp) {
  Directives out;
  while (!csp.empty()) {
    std::size_t end = csp.find(';');
    std::string_view directive = csp.substr(0, end);
    csp = end == std::string_view::npos ? std::string_view() : csp.substr(end + 1);
    std::vector<std::string> tokens;
    while (!directive.empty()) {
      while (!directive.empty() && is_space(directive.front())) directive.remove_prefix(1);
      std::size_t n = 0;
      while (n < directive.size() && !is_space(directive[n])) ++n;
      if (n > 0) tokens.emplace_back(directive.substr(0, n));
      directive.remove_prefix(n);
    }
    if (tokens.empty()) continue;
    std::string name = ascii::lowered(tokens.front());
    if (std::ranges::any_of(out, [&](const auto& d) { return d.first == name; })) continue;
    tokens.erase(tokens.begin());
    out.emplace_back(std::move(name), std::move(tokens));
  }
  return out;
}

const std::vector<std::string>* find_directive(const Directives& directives,
                                               std::string_view name) {
  for (const auto& [n, sources] : directives) {
    if (n == name) return &sources;
  }
  return nullptr;
}

// The kinds of load the content rules tell apart, each with the directives that govern it, the
// first present one counting.
struct LoadKind {
  std::vector<std::string_view> types;
  std::vector<std::string_view> directives;
};

const std::array<LoadKind, 8>& load_kinds() {
  static const std::array<LoadKind, 8> kinds = {{
      {{"script"}, {"script-src", "default-src"}},
      {{"style-sheet"}, {"style-src", "default-src"}},
      {{"image"}, {"img-src", "default-src"}},
      {{"font"}, {"font-src", "default-src"}},
      {{"raw"}, {"connect-src", "default-src"}},
      {{"media"}, {"media-src", "default-src"}},
      {{"document"}, {"frame-src", "child-src", "default-src"}},
      {{"svg-document", "popup"}, {"default-src"}},
  }};
  return kinds;
}

// `text` as a literal in a rule's pattern.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?()[]{}^$|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_of_chars(std::string_view text, std::string_view allowed_punctuation) {
  return std::ranges::all_of(text, [&](char c) {
    return ascii::is_letter(c) || is_digit(c) ||
           allowed_punctuation.find(c) != std::string_view::npos;
  });
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

// The schemes a source scheme admits: itself, and the secure form of http and ws.
std::string scheme_pattern(std::string_view scheme) {
  if (scheme == "http") return "https?";
  if (scheme == "ws") return "wss?";
  return escaped(scheme);
}

// The patterns of one source, empty when it admits nothing the rules can say exactly.
std::vector<std::string> source_patterns(std::string_view source_text,
                                         const std::vector<std::string>& app_patterns) {
  const std::string source = ascii::lowered(source_text);
  if (source == "'self'") return app_patterns;
  if (source.starts_with('\'')) return {}; // other keywords, nonces and hashes load nothing
  if (source == "*") return {"^https?:", "^wss?:"};
  const std::size_t colon = source.find(':');
  if (colon == std::string::npos || colon == 0) return {}; // a host source without a scheme
  const std::string scheme = source.substr(0, colon);
  if (!ascii::is_letter(scheme[0]) || !all_of_chars(scheme, "+-.")) return {};
  if (colon + 1 == source.size()) return {"^" + scheme_pattern(scheme) + ":"};
  if (source.compare(colon, 3, "://") != 0) return {};
  std::string_view rest = std::string_view(source).substr(colon + 3);
  const std::size_t host_end = rest.find_first_of(":/");
  std::string_view host = rest.substr(0, host_end);
  rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  std::string host_pattern;
  if (host == "*") {
    host_pattern = "[^/:@]+";
  } else {
    std::string_view name = host;
    if (name.starts_with("*.")) {
      host_pattern = "[^/:@]+\\.";
      name.remove_prefix(2);
    }
    if (name.empty() || !all_of_chars(name, ".-") || name.front() == '.' || name.back() == '.' ||
        name.find('*') != std::string_view::npos) {
      return {};
    }
    host_pattern += escaped(name);
  }
  std::string port_pattern;
  if (rest.starts_with(':')) {
    const std::size_t port_end = rest.find('/');
    std::string_view port =
        rest.substr(1, port_end == std::string_view::npos ? rest.size() - 1 : port_end - 1);
    rest = port_end == std::string_view::npos ? std::string_view() : rest.substr(port_end);
    if (port == "*") {
      port_pattern = "(:[0-9]+)?";
    } else if (!port.empty() && port.size() <= 5 && std::ranges::all_of(port, is_digit)) {
      // A URL with its scheme's default port is written without it.
      if (port != default_port(scheme)) port_pattern = ":" + std::string(port);
    } else {
      return {};
    }
  }
  const std::string head = "^" + scheme_pattern(scheme) + "://" + host_pattern + port_pattern;
  if (rest.empty() || rest == "/") return {head + "/"};
  if (!all_of_chars(rest, "/._~-%")) return {};
  if (rest.ends_with('/')) return {head + escaped(rest)};
  // An exact path, with or without a query.
  return {head + escaped(rest) + "$", head + escaped(rest) + "\\?"};
}

// Patterns in the order first seen, each with the load types it is admitted for.
struct Admissions {
  std::vector<std::pair<std::string, std::vector<std::string_view>>> entries;

  void add(const std::string& pattern, const std::vector<std::string_view>& types) {
    auto it = std::ranges::find_if(entries, [&](const auto& e) { return e.first == pattern; });
    if (it == entries.end()) {
      entries.emplace_back(pattern, types);
      return;
    }
    for (std::string_view t : types) {
      if (std::ranges::find(it->second, t) == it->second.end()) it->second.push_back(t);
    }
  }
};

void write_rule(json::Writer& w, std::string_view pattern,
                const std::vector<std::string_view>& types,
                const std::vector<std::string>& unless_frames, std::string_view action) {
  w.open_object();
  w.key("trigger").open_object();
  w.field("url-filter", pattern);
  if (!types.empty()) {
    w.key("resource-type").open_array();
    for (std::string_view t : types) w.value(t);
    w.close_array();
  }
  if (!unless_frames.empty()) {
    w.key("unless-frame-url").open_array();
    for (const std::string& f : unless_frames) w.value(f);
    w.close_array();
  }
  w.close_object();
  w.key("action").open_object();
  w.field("type", action);
  w.close_object();
  w.close_object();
}

} // namespace

std::string request_rules_for_policy(std::string_view csp, std::string_view app_origin,
                                     std::span<const std::string_view> refused_hosts) {
  const Directives directives = parse_policy(csp);
  // The origin followed by a path, a query, or nothing (its scheme need not write a path).
  std::vector<std::string> app_patterns;
  if (!app_origin.empty() && all_of_chars(app_origin, ":/.-+") &&
      app_origin.find("://") != std::string_view::npos) {
    const std::string origin = "^" + escaped(ascii::lowered(app_origin));
    app_patterns = {origin + "[/?#]", origin + "$"};
  }

  Admissions admitted;
  for (const std::string& p : app_patterns) admitted.add(p, {"document"}); // the windows' own pages
  for (const LoadKind& kind : load_kinds()) {
    const std::vector<std::string>* sources = nullptr;
    for (std::string_view name : kind.directives) {
      if ((sources = find_directive(directives, name)) != nullptr) break;
    }
    if (sources == nullptr) {
      admitted.add(".*", kind.types); // no directive restricts this kind
      continue;
    }
    for (const std::string& source : *sources) {
      for (const std::string& pattern : source_patterns(source, app_patterns)) {
        admitted.add(pattern, kind.types);
      }
    }
  }

  // The admitted foreign frames load under their own policies; the navigation rules keep every
  // other document out of the frames.
  std::vector<std::string> foreign_frames;
  for (const std::string& origin : frame_source_origins(csp)) {
    const std::string lowered = ascii::lowered(origin);
    if (lowered == ascii::lowered(app_origin) || !all_of_chars(lowered, ":/.-+")) continue;
    foreign_frames.push_back("^" + escaped(lowered) + "[/?#]");
  }

  std::string out;
  json::Writer w(out);
  w.open_array();
  write_rule(w, ".*", {}, foreign_frames, "block");
  for (const auto& [pattern, types] : admitted.entries) {
    write_rule(w, pattern, types, {}, "ignore-previous-rules");
  }
  for (std::string_view host : refused_hosts) {
    if (host.empty() || !all_of_chars(host, ".-")) continue;
    // Any scheme and port, with or without credentials or a final dot.
    write_rule(w, "^[a-z][-+.a-z0-9]*://([^/]*@)?" + escaped(ascii::lowered(host)) + "\\.?[:/]", {},
               {}, "block");
  }
  w.close_array();
  return out;
}

} // namespace lm::platform
