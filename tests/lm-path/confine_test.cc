#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "lm-path/confine.h"
#include "tests/support/test_support.h"

namespace lm::path {
namespace {

namespace stdfs = std::filesystem;

// "ok:<path with the root replaced by ROOT>" or "reason|segment|detail".
std::string outcome(const Confined<std::string>& r, const std::string& root) {
  if (r) {
    std::string p = *r;
    if (p.starts_with(root)) p = "ROOT" + p.substr(root.size());
    return "ok:" + p;
  }
  return std::string(failure_reason_text(r.error().reason)) + "|" +
         r.error().segment.value_or("-") + "|" + r.error().detail.value_or("-");
}

// A tree with links inside, out of and dangling below the root:
//   base/outside/secret.txt, base/rootx/ (a sibling sharing the root's name as prefix)
//   base/root/src/main.rs, src/lib/, file.txt
//   links: in -> src, file_link -> src/main.rs, self -> ., up_in -> ../root/src,
//          out -> ../outside, abs_out -> /etc, sib -> ../rootx, dangling -> nowhere,
//          src/back -> .. , src/chain -> ../out
class ConfineTree : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = stdfs::canonical(tmp_.path()).string();
    root_ = base_ + "/root";
    stdfs::create_directories(root_ + "/src/lib");
    stdfs::create_directories(base_ + "/outside");
    stdfs::create_directories(base_ + "/rootx");
    std::ofstream(root_ + "/src/main.rs") << "fn main() {}";
    std::ofstream(root_ + "/file.txt") << "x";
    std::ofstream(base_ + "/outside/secret.txt") << "secret";
    link("src", "in");
    link("src/main.rs", "file_link");
    link(".", "self");
    link("../root/src", "up_in");
    link("../outside", "out");
    link("/etc", "abs_out");
    link("../rootx", "sib");
    link("nowhere", "dangling");
    link("..", "src/back");
    link("../out", "src/chain");
  }
  void link(const std::string& target, const std::string& at) {
    stdfs::create_symlink(target, root_ + "/" + at);
  }

  test::TempDir tmp_;
  std::string base_, root_;
  RealFsProbe probe_;
};

TEST_F(ConfineTree, WalkResolvesLinksInsideAndRefusesLinksOut) {
  struct Case {
    std::string_view name, rel, want;
  };
  const Case kCases[] = {
      {"existing_file", "src/main.rs", "ok:ROOT/src/main.rs"},
      {"missing_tail_keeps_text", "src/new/file.txt", "ok:ROOT/src/new/file.txt"},
      {"missing_from_the_start", "New/Deep/x", "ok:ROOT/New/Deep/x"},
      {"other_case_is_another_name", "SRC/Main.rs", "ok:ROOT/SRC/Main.rs"},
      {"link_to_folder_inside", "in/main.rs", "ok:ROOT/src/main.rs"},
      {"link_to_file_inside", "file_link", "ok:ROOT/src/main.rs"},
      {"link_to_root_itself", "self/file.txt", "ok:ROOT/file.txt"},
      {"link_leaving_and_reentering", "up_in/lib", "ok:ROOT/src/lib"},
      {"link_to_parent_inside", "src/back/file.txt", "ok:ROOT/file.txt"},
      {"link_out", "out/secret.txt", "symlink_escape|out|-"},
      {"absolute_link_out", "abs_out", "symlink_escape|abs_out|-"},
      {"sibling_with_root_prefix", "sib", "symlink_escape|sib|-"},
      {"link_to_a_link_out", "src/chain/secret.txt", "symlink_escape|chain|-"},
      {"dangling_link", "dangling", "canonicalize_error|dangling|ENOENT"},
      {"through_a_file", "file.txt/x", "ok:ROOT/file.txt/x"},
      {"text_check_first", "out/../x", "traversal|-|-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(confine_path(probe_, root_, c.rel), root_), c.want);
  }
}

TEST_F(ConfineTree, RootMustCanonicaliseToAFolder) {
  EXPECT_EQ(outcome(confine_path(probe_, base_ + "/missing", "a"), root_),
            "canonicalize_error|<root>|ENOENT");
  EXPECT_EQ(outcome(confine_path(probe_, root_ + "/file.txt", "a"), root_),
            "canonicalize_error|<root>|root_not_dir");
  // A root named through a link resolves to the folder it names.
  EXPECT_EQ(outcome(confine_path(probe_, root_ + "/in", "main.rs"), root_), "ok:ROOT/src/main.rs");
  std::string relative_root = stdfs::relative(root_, stdfs::current_path()).string();
  EXPECT_EQ(outcome(confine_path(probe_, relative_root, "file.txt"), root_), "ok:ROOT/file.txt");
}

TEST_F(ConfineTree, CheckRootGivesTheSameTextForEveryNameOfTheFolder) {
  auto direct = check_root(probe_, root_);
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(*direct, "/" + lowercase_per_char(root_));
  for (std::string alias : {root_ + "/", root_ + "//", root_ + "/src/..", root_ + "/self"}) {
    SCOPED_TRACE(alias);
    auto r = check_root(probe_, alias);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *direct);
  }
  auto missing = check_root(probe_, base_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), root_error("ENOENT"));
  // check_root does not demand a folder.
  EXPECT_TRUE(check_root(probe_, root_ + "/file.txt"));
}

TEST_F(ConfineTree, UnreadableFolderIsReportedByName) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  stdfs::create_directories(root_ + "/locked/inner");
  stdfs::permissions(root_ + "/locked", stdfs::perms::none);
  // lstat of the entry beneath fails, so it counts as missing and is appended as written.
  EXPECT_EQ(outcome(confine_path(probe_, root_, "locked/inner"), root_), "ok:ROOT/locked/inner");
  EXPECT_EQ(outcome(confine_path(probe_, root_ + "/locked/inner", "a"), root_),
            "canonicalize_error|<root>|EACCES");
  stdfs::permissions(root_ + "/locked", stdfs::perms::owner_all);
}

// A scripted file system that counts calls and injects failures.
class FakeProbe final : public FsProbe {
public:
  std::map<std::string, Canonical> canonical; // absent: the path itself
  std::map<std::string, char> kind;           // 'd' folder, 'f' file, 'l' link; absent: missing
  mutable int calls = 0;

  Canonical canonicalize(const std::string& p) const override {
    ++calls;
    auto it = canonical.find(p);
    return it == canonical.end() ? Canonical(p) : it->second;
  }
  bool exists(const std::string& p) const override { return ++calls, kind.contains(p); }
  bool is_symlink(const std::string& p) const override {
    return ++calls, kind.contains(p) && kind.at(p) == 'l';
  }
  bool is_dir(const std::string& p) const override {
    return ++calls, kind.contains(p) && kind.at(p) == 'd';
  }
};

TEST(ConfineProbe, FailuresOfTheProbeAreNamedAtTheirSegment) {
  FakeProbe fs;
  fs.kind = {{"/r", 'd'}, {"/r/a", 'd'}, {"/r/a/l", 'l'}, {"/r/a/f", 'f'}};
  fs.canonical["/r/a/l"] = tl::unexpected(std::string("errno_40"));
  fs.canonical["/r/a/f"] = tl::unexpected(std::string("EACCES"));
  auto loop = confine_path(fs, "/r", "a/l/x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), (ConfinementError{"l", "errno_40", FailureReason::kCanonicalizeError}));
  auto denied = confine_path(fs, "/r", "a/f");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), (ConfinementError{"f", "EACCES", FailureReason::kCanonicalizeError}));

  // An existing entry whose canonical form lies outside (a hard-to-see mount trick) is caught by
  // the final containment test.
  fs.canonical["/r/a"] = std::string("/elsewhere/a");
  auto outside = confine_path(fs, "/r", "a/f");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), (ConfinementError{"a", std::nullopt, FailureReason::kOutsideRoot}));

  fs.canonical["/rel"] = std::string("rel/root");
  EXPECT_EQ(check_root(fs, "/rel").error(), root_error("non_absolute_root"));
  EXPECT_EQ(confine_path(fs, "/rel", "a").error(), root_error("non_absolute_root"));
}

TEST(ConfineProbe, TextChecksComeBeforeAnyProbeCallAndTheWalkStaysCheap) {
  FakeProbe fs;
  fs.kind = {{"/r", 'd'}, {"/r/a", 'd'}, {"/r/a/b", 'f'}};
  EXPECT_FALSE(confine_path(fs, "/r", "a/../b"));
  EXPECT_EQ(fs.calls, 0);
  ASSERT_TRUE(confine_path(fs, "/r", "a/b/c"));
  // root: canonicalize + is_dir; per segment at most is_symlink + exists + canonicalize.
  EXPECT_LE(fs.calls, 2 + 3 * 3);
}

} // namespace
} // namespace lm::path
