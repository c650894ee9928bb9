#include <cerrno>

#include <gtest/gtest.h>

#include "lm-path/components.h"
#include "lm-path/confinement_error.h"
#include "lm-path/fs_probe.h"

namespace lm::path {
namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "[" + p + "]";
  return out;
}

TEST(Components, TextsOfAPath) {
  EXPECT_EQ(joined(component_strings("/Work/Proj")), "[/][Work][Proj]");
  EXPECT_EQ(joined(component_strings("//a///b/")), "[/][a][b]");
  EXPECT_EQ(joined(component_strings("a/./../b")), "[a][.][..][b]");
  EXPECT_EQ(joined(component_strings("/")), "[/]");
  EXPECT_EQ(joined(component_strings("/x\xFFy")), "[/][x\xEF\xBF\xBDy]");
}

TEST(Components, NormalisedRootTextJoinsAndLowercasesEachCharacter) {
  EXPECT_EQ(normalized_root_text("/Work/Proj"), "//work/proj");
  EXPECT_EQ(normalized_root_text("/"), "/");
  // One character at a time: a closing capital sigma is not turned into the final form, and
  // capital I with dot above takes its full two-character mapping.
  EXPECT_EQ(normalized_root_text("/\u039F\u03A3"), "//\u03BF\u03C3");
  EXPECT_EQ(lowercase_per_char("\u0130X"), "i\u0307x");
  EXPECT_EQ(lowercase_per_char("\u00C9COLE"), "\u00E9cole");
}

TEST(Components, WithinRootComparesWholeComponentsByteForByte) {
  struct Case {
    std::string_view path, root;
    bool within;
  };
  const Case kCases[] = {
      {"/w/proj", "/w/proj", true},       {"/w/proj/a/b", "/w/proj", true},
      {"/w/proj/", "/w/proj", true},      {"/w//proj/a", "/w/proj", true},
      {"/w/project", "/w/proj", false}, // a sibling sharing the root's name as a prefix
      {"/w/Proj/a", "/w/proj", false},  // another folder on a case-sensitive file system
      {"/w", "/w/proj", false},           {"/w/proj/../etc", "/w/proj", false},
      {"/w/proj/a/..", "/w/proj", false}, {"/anything", "/", true},
      {"relative/a", "/w", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.root));
    EXPECT_EQ(is_within_root(c.path, c.root), c.within);
  }
}

TEST(Components, JoinInsertsOneSeparator) {
  EXPECT_EQ(join_path("/", "a"), "/a");
  EXPECT_EQ(join_path("/w", "a"), "/w/a");
  EXPECT_EQ(join_path("/w/", "a"), "/w/a");
}

TEST(ConfinementError, DisplayTextAndReasonTexts) {
  EXPECT_EQ((ConfinementError{std::nullopt, std::nullopt, FailureReason::kTraversal}).display(),
            "path confinement violation: traversal");
  EXPECT_EQ(root_error("ENOENT").display(),
            "path confinement violation: canonicalize_error (at segment `<root>`) [ENOENT]");
  EXPECT_EQ((ConfinementError{"out", std::nullopt, FailureReason::kSymlinkEscape}).display(),
            "path confinement violation: symlink_escape (at segment `out`)");
  const std::string_view kTexts[] = {"traversal",    "absolute_path",     "drive_or_unc",
                                     "backslash",    "null_byte",         "double_encode",
                                     "nfkc_fold",    "reserved_name",     "symlink_escape",
                                     "outside_root", "canonicalize_error"};
  for (std::uint8_t v = 0; v < 11; ++v) {
    EXPECT_EQ(failure_reason_text(static_cast<FailureReason>(v)), kTexts[v]);
  }
}

TEST(IoErrorName, NamesAndNumbers) {
  EXPECT_EQ(io_error_name(ENOENT), "ENOENT");
  EXPECT_EQ(io_error_name(EACCES), "EACCES");
  EXPECT_EQ(io_error_name(EPERM), "EACCES");
  EXPECT_EQ(io_error_name(ETIMEDOUT), "ETIMEDOUT");
  EXPECT_EQ(io_error_name(ENOTDIR), "errno_20");
  EXPECT_EQ(io_error_name(ELOOP), "errno_40");
}

} // namespace
} // namespace lm::path
