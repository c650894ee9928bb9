#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "lm-path/confine.h"
#include "tests/support/test_support.h"

namespace lm::path {
namespace {

namespace stdfs = std::filesystem;

// "ok:<path with the root replaced by ROOT>" or "reason|segment|detail".
std::string outcome(const Confined<ConfinedPath>& r, const std::string& root) {
  if (r) {
    std::string p = r->absolute;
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

// A probe may spell a canonical place with repeated or trailing separators; the answer's absolute
// path is still the root joined with the part beneath it, and the walk goes on from there.
TEST(ConfineProbe, TheAbsolutePathIsTheRootJoinedWithThePartBeneathIt) {
  FakeProbe fs;
  fs.kind = {{"/r", 'd'},    {"/r/a", 'd'},    {"/r/a/b", 'f'},  {"/r/top", 'l'},
             {"/r/up", 'l'}, {"/r/deep", 'l'}, {"/r/a/b/c", 'f'}};
  fs.canonical["/r/top"] = std::string("//r");
  fs.canonical["/r/up"] = std::string("/r/a/");
  fs.canonical["/r/deep"] = std::string("/r//a//b");
  struct Case {
    std::string_view rel, absolute, relative;
  };
  const Case kCases[] = {
      {"top", "/r", ""},         {"top/a", "/r/a", "a"},    {"up", "/r/a", "a"},
      {"up/b", "/r/a/b", "a/b"}, {"deep", "/r/a/b", "a/b"}, {"deep/c", "/r/a/b/c", "a/b/c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rel);
    auto r = confine_path(fs, "/r", c.rel);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->absolute, c.absolute);
    EXPECT_EQ(r->relative, c.relative);
    EXPECT_EQ(r->root, "/r");
  }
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

// The system calls of a walk, counted, and the path components each call asked the kernel to
// resolve (an absolute path costs one lookup per component; a name beside a descriptor, one).
class CountingCalls final : public FsCalls {
public:
  mutable long calls = 0;
  mutable long lookups = 0;

  int fstatat(int dir_fd, const char* path, struct stat* st, int flags) const override {
    note(path);
    return FsCalls::fstatat(dir_fd, path, st, flags);
  }
  int openat(int dir_fd, const char* path, int flags) const override {
    note(path);
    return FsCalls::openat(dir_fd, path, flags);
  }
  ssize_t readlinkat(int dir_fd, const char* path, char* buf, std::size_t size) const override {
    note(path);
    return FsCalls::readlinkat(dir_fd, path, buf, size);
  }
  int close(int fd) const override {
    ++calls;
    return FsCalls::close(fd);
  }

private:
  void note(const char* path) const {
    ++calls;
    lookups += static_cast<long>(component_views(path).size());
  }
};

// Trees `depth` levels deep beneath a root, in three shapes:
//   plain: a/a/.../a, every level a folder;
//   links: l/l/.../l, where every l is a link to its sibling folder d (each level a link);
//   missing: a/a/a/a and then names that do not exist.
class ConfineCost : public ::testing::Test {
protected:
  static constexpr int kDeepest = 511; // "a/" * 511 is 1,021 bytes, within the 1,024 of the rules

  static void SetUpTestSuite() {
    tmp_ = new test::TempDir();
    root_ = new std::string(stdfs::canonical(tmp_->path()).string());
    build(*root_ + "/plain", "a", "");
    build(*root_ + "/links", "d", "l");
  }
  static void TearDownTestSuite() {
    delete root_;
    delete tmp_;
  }

  // `depth` nested folders named `dir` below `top`, each beside a link `link` -> `dir`.
  static void build(const std::string& top, const char* dir, const char* link) {
    stdfs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDeepest; ++i) {
      ASSERT_EQ(::mkdirat(fd, dir, 0755), 0);
      if (*link != '\0') {
        ASSERT_EQ(::symlinkat(dir, fd, link), 0);
      }
      int next = ::openat(fd, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(next, 0);
      fd = next;
    }
    ::close(fd);
  }

  static std::string repeat(std::string_view name, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out.append(i == 0 ? "" : "/").append(name);
    return out;
  }

  struct Cost {
    long calls, lookups;
  };
  static Cost cost(const std::string& root, const std::string& relative, std::string* out) {
    CountingCalls counted;
    RealFsProbe probe(counted);
    auto r = confine_path(probe, root, relative);
    EXPECT_TRUE(r) << relative.substr(0, 40) << ": " << (r ? "" : r.error().display());
    if (r && out) *out = r->absolute;
    return {counted.calls, counted.lookups};
  }

  static test::TempDir* tmp_;
  static std::string* root_;
};
test::TempDir* ConfineCost::tmp_ = nullptr;
std::string* ConfineCost::root_ = nullptr;

TEST_F(ConfineCost, CallsAndLookupsPerLevelDoNotGrowWithTheDepth) {
  struct Shape {
    std::string_view name;
    std::string root;
    std::function<std::string(int)> relative;
    std::function<std::string(int)> resolved; // beneath the shape's root
  };
  const Shape kShapes[] = {
      {"plain", *root_ + "/plain", [](int d) { return repeat("a", d); },
       [](int d) { return repeat("a", d); }},
      {"links", *root_ + "/links", [](int d) { return repeat("l", d); },
       [](int d) { return repeat("d", d); }},
      {"missing", *root_ + "/plain",
       [](int d) { return repeat("a", 4) + "/" + repeat("n", d - 4); },
       [](int d) { return repeat("a", 4) + "/" + repeat("n", d - 4); }},
  };
  const int kDepths[] = {16, 32, 64, 128, 256, kDeepest};
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    std::string resolved;
    const Cost base = cost(shape.root, shape.relative(kDepths[0]), &resolved);
    EXPECT_EQ(resolved, shape.root + "/" + shape.resolved(kDepths[0]));
    std::optional<Cost> per_level;
    for (int depth : kDepths) {
      if (depth == kDepths[0]) continue;
      SCOPED_TRACE(depth);
      const Cost c = cost(shape.root, shape.relative(depth), &resolved);
      EXPECT_EQ(resolved, shape.root + "/" + shape.resolved(depth))
          << "the walk still resolves every link";
      const long levels = depth - kDepths[0];
      ASSERT_EQ((c.calls - base.calls) % levels, 0) << c.calls << " calls";
      ASSERT_EQ((c.lookups - base.lookups) % levels, 0) << c.lookups << " lookups";
      const Cost step{(c.calls - base.calls) / levels, (c.lookups - base.lookups) / levels};
      if (!per_level) per_level = step;
      EXPECT_EQ(step.calls, per_level->calls) << "calls per level";
      EXPECT_EQ(step.lookups, per_level->lookups) << "lookups per level";
    }
    ASSERT_TRUE(per_level);
    // A level is a lookup, an open and a close; a link adds the name of its target.
    EXPECT_LE(per_level->calls, 4);
    EXPECT_LE(per_level->lookups, 8);
  }
}

TEST_F(ConfineCost, ALinkOutDeepDownIsStillRefusedAtItsSegment) {
  // A link out of the root at depth 300 of the plain tree, and one that stays inside.
  std::string at = *root_ + "/plain/" + repeat("a", 300);
  ASSERT_EQ(::symlink("/etc", (at + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("../../a", (at + "/in").c_str()), 0);
  RealFsProbe probe;
  auto out = confine_path(probe, *root_ + "/plain", repeat("a", 300) + "/out/passwd");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (ConfinementError{"out", std::nullopt, FailureReason::kSymlinkEscape}));
  auto in = confine_path(probe, *root_ + "/plain", repeat("a", 300) + "/in/a/x");
  ASSERT_TRUE(in) << in.error().display();
  EXPECT_EQ(in->absolute, *root_ + "/plain/" + repeat("a", 300) + "/x");
  ::unlink((at + "/out").c_str());
  ::unlink((at + "/in").c_str());
}

} // namespace
} // namespace lm::path
