// Path components as text, the containment test and the normalised root text of a root.
// Paths are the operating system's byte strings (absolute paths begin with "/").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lm::path {

// The components of `path` in order: "/" for the root, "." and ".." as written, each name as
// itself; repeated and trailing separators yield nothing. Invalid UTF-8 in a name becomes U+FFFD
// (display and fingerprint use only: comparisons use the raw bytes).
std::vector<std::string> component_strings(std::string_view path);

// The same components as views of the raw bytes of `path` (no lossy conversion).
std::vector<std::string_view> component_views(std::string_view path);

// Whether `path` equals `root` or lies beneath it, comparing component by component and byte
// for byte (a case-sensitive file system holds /Proj and /proj as two folders). A sibling that
// merely begins with the root's last name is not within, and a path holding a ".." component
// is never within: its text alone cannot show where it ends.
bool is_within_root(std::string_view path, std::string_view root);

// The part of `path` beneath `root` (its components past the root's, joined with "/"; "" for the
// root itself), or nullopt when `path` is not within `root` as is_within_root decides.
std::optional<std::string> relative_beneath(std::string_view path, std::string_view root);

// The Unicode default full lowercase mapping, applied one character at a time (no context
// rules, so a final capital sigma maps like any other). Invalid UTF-8 becomes U+FFFD first.
std::string lowercase_per_char(std::string_view text);

// The component texts of `canonical_root` joined with "/" and lowercased: "/Work/Proj" gives
// "//work/proj" (the root's own "/" then the joiner).
std::string normalized_root_text(std::string_view canonical_root);

// `base` joined with `name`, inserting "/" unless `base` already ends with one.
std::string join_path(std::string_view base, std::string_view name);

} // namespace lm::path
