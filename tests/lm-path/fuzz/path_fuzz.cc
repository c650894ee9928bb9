// Fuzzes the path rules: the text checks, the component functions and the confinement walk over
// an in-memory probe whose links point wherever the input says. No input may crash them; an
// accepted text is a short relative path of allowed characters that passes the checks again
// unchanged; and a walk that succeeds never ends outside the root.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lm-path/components.h"
#include "lm-path/confine.h"
#include "lm-path/normalize.h"

using namespace lm::path;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::string kRoot = "/srv/Root";

// Every entry whose name begins with "l" is a link; its target is taken from the input's tail.
// Entries whose name begins with "e" exist; "x" fails to canonicalise.
class FuzzProbe final : public FsProbe {
public:
  explicit FuzzProbe(std::string target) : target_(std::move(target)) {}
  Canonical canonicalize(const std::string& path) const override {
    const std::string_view name = last_name(path);
    if (path == kRoot) return kRoot;
    if (name.starts_with('x')) return tl::unexpected(std::string("ENOENT"));
    if (name.starts_with('l')) return target_;
    return path;
  }
  bool exists(const std::string& path) const override {
    const std::string_view name = last_name(path);
    return name.starts_with('e') || name.starts_with('x') || name.starts_with('l');
  }
  bool is_symlink(const std::string& path) const override {
    return last_name(path).starts_with('l');
  }
  bool is_dir(const std::string& path) const override { return path == kRoot; }

private:
  static std::string_view last_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  std::string target_;
};

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_' || c == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The relative text, then after a 0xFE byte the link target of the probe.
  const std::size_t cut = input.find('\xFE');
  const std::string_view relative = input.substr(0, cut);
  const std::string target =
      cut == std::string_view::npos ? kRoot + "/in" : std::string(input.substr(cut + 1));

  auto form = normalize_segments(relative);
  if (relative.size() > kMaxRawPathBytes) check(!form);
  if (form) {
    check(!form->empty() && form->size() <= kMaxPathBytes);
    check(form->front() != '/');
    for (char c : *form) check(allowed(c));
    auto again = normalize_segments(*form);
    check(again && *again == *form);
  } else {
    check(!form.error().segment && !form.error().detail);
  }

  FuzzProbe probe(target);
  auto confined = confine_path(probe, kRoot, relative);
  // The text checks decide first, with the same reason; a walk that succeeds stays in the root.
  if (!form)
    check(!confined && confined.error().reason == form.error().reason && !confined.error().segment);
  if (confined) {
    check(is_within_root(confined->absolute, kRoot));
    // The path beneath the root names the same place as the absolute path.
    check(confined->absolute == (confined->relative.empty()
                                     ? confined->root
                                     : join_path(confined->root, confined->relative)));
  }

  // The walk takes a link's place from relative_beneath where it once asked is_within_root: the
  // two must refuse the same texts.
  check(relative_beneath(target, kRoot).has_value() == is_within_root(target, kRoot));
  (void)check_root(probe, target);
  (void)component_strings(input);
  (void)lowercase_per_char(input);
  (void)normalized_root_text(target);
  bool parent = false;
  for (std::string_view c : component_views(target)) parent = parent || c == "..";
  check(is_within_root(target, target) == !parent);
  return 0;
}
