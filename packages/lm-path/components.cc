#include "lm-path/components.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

#include "base/ascii.h"
#include "base/unicode.h"

namespace lm::path {
namespace {

// Raw components, "/" first for an absolute path.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    while (pos < path.size() && path[pos] == '/') ++pos;
  }
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end;
    while (pos < path.size() && path[pos] == '/') ++pos;
  }
  return out;
}

} // namespace

std::vector<std::string_view> component_views(std::string_view path) {
  return split_components(path);
}

std::vector<std::string> component_strings(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view c : split_components(path)) out.push_back(unicode::to_utf8_lossy(c));
  return out;
}

bool is_within_root(std::string_view path, std::string_view root) {
  auto p = split_components(path);
  auto r = split_components(root);
  for (std::string_view c : p) {
    if (c == "..") return false;
  }
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::optional<std::string> relative_beneath(std::string_view path, std::string_view root) {
  if (!is_within_root(path, root)) return std::nullopt;
  auto parts = component_views(path);
  std::size_t skip = component_views(root).size();
  std::string rel;
  for (std::size_t i = skip; i < parts.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(parts[i]);
  }
  return rel;
}

std::string lowercase_per_char(std::string_view text) {
  std::string valid = unicode::to_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    auto cp = unicode::decode_utf8(valid, pos);
    if (!cp) { // cannot happen after the lossy pass; never loop on it
      pos = start + 1;
      continue;
    }
    std::string_view one(valid.data() + start, pos - start);
    if (*cp < 0x80) {
      out.push_back(ascii::lower(static_cast<char>(*cp)));
      continue;
    }
    // One character on its own, so no context rule (final sigma, soft dots) can apply.
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out);
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(one.data(), static_cast<int32_t>(one.size())),
                              sink, nullptr, status);
    if (U_FAILURE(status)) out.append(one);
  }
  return out;
}

std::string normalized_root_text(std::string_view canonical_root) {
  std::string joined;
  bool first = true;
  for (const std::string& c : component_strings(canonical_root)) {
    if (!first) joined.push_back('/');
    joined += c;
    first = false;
  }
  return lowercase_per_char(joined);
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

} // namespace lm::path
