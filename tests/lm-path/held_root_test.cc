// The confinement beneath a held root against the walk by the root's path that it replaces:
// with the root in place both answer alike; with the root moved, replaced or exchanged for a
// link the held form refuses everything, so it never admits what the path walk refused.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lm-path/confine.h"
#include "lm-path/held_root.h"
#include "tests/support/test_support.h"

namespace lm::path {
namespace {

namespace stdfs = std::filesystem;

std::string outcome(const Confined<ConfinedPath>& r, const std::string& root) {
  if (r) {
    std::string p = r->absolute;
    if (p.starts_with(root)) p = "ROOT" + p.substr(root.size());
    return "ok:" + p;
  }
  return std::string(failure_reason_text(r.error().reason)) + "|" +
         r.error().segment.value_or("-") + "|" + r.error().detail.value_or("-");
}

// Relative paths as tools print them and pages pass them on: git status and diff headers,
// grep and compiler locations, numbered listings, quoted names, find output, plus the tree's
// own links in, out, up, absolute and dangling.
const std::vector<std::string> kPaths = {
    "src/main.rs",
    "src/lib",
    "file.txt",
    "a/src/main.rs",
    "b/src/main.rs",
    "--- a/src/main.rs",
    "+++ b/src/main.rs",
    "M  src/main.rs",
    " M src/main.rs",
    "?? new.txt",
    "src/main.rs:12",
    "src/main.rs:12:5: error",
    "     1\tsrc/main.rs",
    "\"src/main.rs\"",
    "./src/main.rs",
    "src/./lib",
    "src/lib/../main.rs",
    "src/main.rs\n",
    "SRC/Main.rs",
    "New/Deep/x",
    "file.txt/x",
    "in/main.rs",
    "in/lib/../main.rs",
    "file_link",
    "self/self/file.txt",
    "up_in/lib",
    "src/back/file.txt",
    "src/back/back/x",
    "out/secret.txt",
    "abs_out/passwd",
    "abs_in/main.rs",
    "abs_in",
    "sib/x",
    "src/chain/secret.txt",
    "dangling",
    "dangling/x",
    "%2e%2e/outside",
    "..",
    "../outside/secret.txt",
    "C:x",
    "//server/share",
    "/etc/passwd",
    "src\\main.rs",
    "CON.txt",
    "outside",
};

int exchange_entries(const std::string& a, const std::string& b) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

class HeldTree : public ::testing::Test {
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
    for (auto [target, at] :
         std::vector<std::pair<std::string, std::string>>{{"src", "in"},
                                                          {"src/main.rs", "file_link"},
                                                          {".", "self"},
                                                          {"../root/src", "up_in"},
                                                          {"../outside", "out"},
                                                          {"/etc", "abs_out"},
                                                          {root_ + "/src", "abs_in"},
                                                          {"../rootx", "sib"},
                                                          {"nowhere", "dangling"},
                                                          {"..", "src/back"},
                                                          {"../out", "src/chain"}}) {
      stdfs::create_symlink(target, root_ + "/" + at);
    }
    auto held = HeldRoot::open(root_);
    ASSERT_TRUE(held) << held.error();
    held_ = *held;
  }

  // Old (by path) and new (beneath the held root) outcomes for every path.
  std::vector<std::pair<std::string, std::string>> outcomes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& rel : kPaths) {
      out.emplace_back(outcome(confine_path(probe_, root_, rel), root_),
                       outcome(confine_held(probe_, *held_, rel), root_));
    }
    return out;
  }
  // The held form refuses every path with the root's error, wherever the old one led.
  void expect_all_refused(const std::string& detail) {
    auto all = outcomes();
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      SCOPED_TRACE(kPaths[i] + " (by path: " + all[i].first + ")");
      // The text checks still come first, as before.
      if (!normalize_segments(kPaths[i])) {
        EXPECT_EQ(all[i].second, all[i].first);
      } else {
        EXPECT_EQ(all[i].second, "canonicalize_error|<root>|" + detail);
      }
      EXPECT_FALSE(all[i].second.starts_with("ok:") && !all[i].first.starts_with("ok:"));
    }
    EXPECT_FALSE(confine_held_segments(probe_, *held_, ""));
  }

  test::TempDir tmp_;
  std::string base_, root_;
  RealFsProbe probe_;
  std::shared_ptr<const HeldRoot> held_;
};

TEST_F(HeldTree, InPlaceTheHeldWalkAnswersExactlyAsThePathWalk) {
  int admitted = 0;
  auto all = outcomes();
  for (std::size_t i = 0; i < kPaths.size(); ++i) {
    SCOPED_TRACE(kPaths[i]);
    EXPECT_EQ(all[i].second, all[i].first);
    admitted += all[i].second.starts_with("ok:") ? 1 : 0;
    // confine_held_segments is the walk of confine_segments beneath the held folder.
    if (auto nfc = normalize_segments(kPaths[i])) {
      EXPECT_EQ(outcome(confine_held_segments(probe_, *held_, *nfc), root_),
                outcome(confine_segments(probe_, root_, *nfc), root_));
    }
  }
  EXPECT_GT(admitted, 10); // the table holds both kinds
  EXPECT_EQ(outcome(confine_held_segments(probe_, *held_, ""), root_), "ok:ROOT");
  // What an admitted path names, opened beneath the held folder, is what the path names.
  for (std::string rel : {"src/main.rs", "file.txt", "src/lib"}) {
    int fd = open_beneath(held_->fd(), rel, O_PATH);
    ASSERT_GE(fd, 0) << rel;
    struct stat by_fd {
    }, by_path{};
    ASSERT_EQ(::fstat(fd, &by_fd), 0);
    ::close(fd);
    ASSERT_EQ(::stat((root_ + "/" + rel).c_str(), &by_path), 0);
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << rel;
  }
}

// The callers once turned the absolute answer back into a path beneath the root themselves
// (by the root canonicalised again, component by component); the answer's own relative path
// and root are exactly what that gave, for every path the table admits.
TEST_F(HeldTree, TheRelativeAnswerIsWhatTheCallersComputedFromTheAbsoluteOne) {
  auto old_relative = [](const std::string& absolute,
                         const std::string& root) -> std::optional<std::string> {
    if (!is_within_root(absolute, root)) return std::nullopt;
    auto parts = component_views(absolute);
    std::string rel;
    for (std::size_t i = component_views(root).size(); i < parts.size(); ++i) {
      if (!rel.empty()) rel.push_back('/');
      rel.append(parts[i]);
    }
    return rel;
  };
  const std::string canonical_root = stdfs::canonical(root_).string();
  int admitted = 0;
  for (const auto& rel : kPaths) {
    SCOPED_TRACE(rel);
    auto by_path = confine_path(probe_, root_, rel);
    auto by_held = confine_held(probe_, *held_, rel);
    ASSERT_EQ(by_path.has_value(), by_held.has_value());
    if (!by_path) continue;
    ++admitted;
    EXPECT_EQ(by_path->root, canonical_root);
    EXPECT_EQ(std::optional(by_path->relative), old_relative(by_path->absolute, canonical_root));
    EXPECT_EQ(by_held->root, held_->path());
    EXPECT_EQ(std::optional(by_held->relative), old_relative(by_held->absolute, held_->path()));
  }
  EXPECT_GT(admitted, 10);
  // The root itself: nothing beneath it.
  auto itself = confine_held_segments(probe_, *held_, "");
  ASSERT_TRUE(itself);
  EXPECT_EQ(itself->absolute, held_->path());
  EXPECT_EQ(itself->relative, "");
  // A root named through a link: the answer is beneath the folder it names.
  auto through = confine_path(probe_, root_ + "/in", "lib");
  ASSERT_TRUE(through);
  EXPECT_EQ(through->root, canonical_root + "/src");
  EXPECT_EQ(through->relative, "lib");
}

TEST_F(HeldTree, ExchangedForALinkToACopyEverythingIsRefused) {
  // The copy holds the same names, so the path walk happily answers from it.
  stdfs::copy(root_, base_ + "/copy",
              stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  stdfs::create_symlink(base_ + "/copy", base_ + "/link");
  ASSERT_EQ(exchange_entries(root_, base_ + "/link"), 0);
  EXPECT_EQ(outcome(confine_path(probe_, root_, "file.txt"), root_),
            "ok:" + base_ + "/copy/file.txt");
  expect_all_refused("root_replaced");
  ASSERT_EQ(exchange_entries(root_, base_ + "/link"), 0);
  EXPECT_EQ(outcome(confine_held(probe_, *held_, "file.txt"), root_), "ok:ROOT/file.txt");
}

TEST_F(HeldTree, MovedOrReplacedByAnotherFolderEverythingIsRefused) {
  stdfs::rename(root_, base_ + "/moved");
  EXPECT_EQ(held_->moved_or_replaced(), "ENOENT");
  expect_all_refused("ENOENT");
  stdfs::copy(base_ + "/moved", root_,
              stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  EXPECT_EQ(held_->moved_or_replaced(), std::string(kRootReplaced));
  expect_all_refused("root_replaced");
  stdfs::remove_all(root_);
  stdfs::rename(base_ + "/moved", root_);
  EXPECT_EQ(held_->moved_or_replaced(), std::nullopt);
}

TEST_F(HeldTree, AParentExchangedForALinkIsALinkOnTheWay) {
  // The root's own folder is still the held one, but the path reaches it through a link.
  const std::string parent = base_ + "/p";
  stdfs::create_directories(parent);
  stdfs::rename(root_, parent + "/root");
  root_ = parent + "/root";
  auto held = HeldRoot::open(root_);
  ASSERT_TRUE(held);
  held_ = *held;
  stdfs::rename(parent, base_ + "/p2");
  stdfs::create_symlink(base_ + "/p2", parent);
  EXPECT_EQ(held_->moved_or_replaced(), std::string(kRootReplaced));
  expect_all_refused("root_replaced");
}

TEST(HeldRoot, OpensOnlyAFolderReachedWithoutALink) {
  test::TempDir tmp;
  const std::string base = stdfs::canonical(tmp.path()).string();
  stdfs::create_directories(base + "/real/sub");
  std::ofstream(base + "/file") << "x";
  stdfs::create_symlink(base + "/real", base + "/link");
  EXPECT_TRUE(HeldRoot::open(base + "/real/sub"));
  EXPECT_TRUE(HeldRoot::open(base + "/real/"));
  for (const std::string& p : {base + "/link", base + "/link/sub"}) {
    auto r = HeldRoot::open(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error() == ELOOP || r.error() == ENOTDIR) << r.error();
    // The walk used without openat2 refuses them the same way.
    EXPECT_EQ(internal::open_dir_by_walk(p), -ENOTDIR) << p;
  }
  int walked = internal::open_dir_by_walk(base + "/real//sub/.");
  ASSERT_GE(walked, 0);
  struct stat a {
  }, b{};
  ASSERT_EQ(::fstat(walked, &a), 0);
  ::close(walked);
  ASSERT_EQ(::stat((base + "/real/sub").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(internal::open_dir_by_walk(base + "/real/../real"), -EXDEV);
  EXPECT_EQ(HeldRoot::open(base + "/file").error(), ENOTDIR);
  EXPECT_EQ(HeldRoot::open(base + "/missing").error(), ENOENT);
  EXPECT_EQ(HeldRoot::open("relative").error(), EINVAL);
}

} // namespace
} // namespace lm::path
