// Glob patterns over window labels, URLs and paths: `*`, `**`, `?` and `[...]` classes.
#pragma once

#include <string>
#include <string_view>

namespace lm::app {

struct GlobOptions {
  // `*` and `?` do not match "/" (only `**` crosses folders), as for file-system paths.
  bool literal_separator = false;
};

// Whether the whole `text` matches `pattern`. A malformed class ("[" without "]") matches
// literally.
bool glob_match(std::string_view pattern, std::string_view text, GlobOptions options = {});

// `text` with every glob metacharacter escaped, so it matches only itself.
std::string glob_escape(std::string_view text);

} // namespace lm::app
