// What a hostile or unusual tree inside the paired folder must not achieve: redirect a write
// through a planted link, block the command thread on a FIFO, loop a listing, leave a partial
// temporary file, or reach outside through a folder swapped for a link after the path checks.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "src/fs/fs_commands.h"
#include "src/fs/root_dir.h"
#include "tests/fs/fs_fixture.h"

namespace lm::test {
namespace {

namespace stdfs = std::filesystem;
using json::Generic;

class HardeningTest : public FsFixture {
protected:
  void SetUp() override {
    bind_root();
    stdfs::create_directories(base_ + "/outside");
    std::ofstream(base_ + "/outside/victim") << "victim";
  }
  fs::PairedRootState& state() { return *harness_.states().get<fs::PairedRootState>(); }
  static std::string temp_name(const std::string& rel) {
    return ".lm-write-" + fs::sha256_hex(rel).substr(0, 16) + ".tmp";
  }
  fs::FsResult<fs::FsWriteRangeResult> replace(const std::string& rel, std::string_view old_content,
                                               std::string_view bytes) {
    return fs::fs_write_range(
        state(), rel,
        {0, old_content.size(), fs::base64_encode(bytes), fs::sha256_hex(old_content)});
  }
  std::string outside() { return read_at(base_ + "/outside/victim"); }
  static std::string read_at(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool present(const std::string& rel) {
    struct stat st;
    return ::lstat((root_ + "/" + rel).c_str(), &st) == 0;
  }
};

TEST_F(HardeningTest, TemporaryNameIsFixedAndALinkPlantedThereIsNeverFollowed) {
  put("docs/f.txt", "old");
  std::string temp = "docs/" + temp_name("docs/f.txt");
  stdfs::create_symlink(base_ + "/outside/victim", root_ + "/" + temp);
  auto r = replace("docs/f.txt", "old", "new");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read("docs/f.txt"), "new");
  EXPECT_EQ(outside(), "victim");
  EXPECT_FALSE(stdfs::is_symlink(root_ + "/docs/f.txt"));
  EXPECT_FALSE(present(temp));

  // A leftover of a killed writer is replaced the same way.
  put(temp, "half-written");
  ASSERT_TRUE(replace("docs/f.txt", "new", "newer"));
  EXPECT_EQ(read("docs/f.txt"), "newer");
  EXPECT_FALSE(present(temp));

  // Something that cannot be removed at the name fails the write and changes nothing.
  stdfs::create_directories(root_ + "/" + temp + "/inside");
  auto blocked = replace("docs/f.txt", "newer", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code(), "IO_ERROR");
  EXPECT_EQ(read("docs/f.txt"), "newer");
}

TEST_F(HardeningTest, FifosAndOtherSpecialFilesAreNeverOpenedForData) {
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  // Each of these would wait forever for a writer if the FIFO were opened for reading.
  Generic st = ok("fs_stat", {{"relPath", "pipe"}});
  EXPECT_EQ(st["kind"], "file");
  EXPECT_FALSE(st.contains("sha256"));
  const std::string kRefused = R"({"code":"IO_ERROR","message":"io error: not a regular file"})";
  EXPECT_EQ(call("fs_read_range", {{"relPath", "pipe"}, {"range", Generic::object()}}).json,
            kRefused);
  auto w = fs::fs_write_range(state(), "pipe", {0, 0, "", fs::sha256_hex("")});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "io error: not a regular file");
  struct stat after;
  ASSERT_EQ(::lstat((root_ + "/pipe").c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  // /dev/zero reached through a link is outside the root in any case.
  stdfs::create_symlink("/dev/zero", root_ + "/zero");
  EXPECT_EQ(
      err("fs_read_range", {{"relPath", "zero"}, {"range", Generic::object()}})["failure_reason"],
      "symlink_escape");
}

TEST_F(HardeningTest, LinksToAncestorsAreListedButEachFolderIsEnteredOnce) {
  put("a/b/file", "x");
  stdfs::create_symlink("..", root_ + "/a/b/up");
  stdfs::create_symlink(".", root_ + "/a/self");
  stdfs::create_symlink(root_ + "/a", root_ + "/a/b/abs");
  auto r = fs::fs_list(state(), "", {true, std::nullopt});
  ASSERT_TRUE(r) << r.error().display();
  std::map<std::string, std::string> seen;
  for (const auto& e : r->entries) {
    EXPECT_TRUE(seen.emplace(e.rel_path, std::string(fs::entry_kind_text(e.kind))).second)
        << "twice: " << e.rel_path;
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "dir"},
                                                      {"a/b", "dir"},
                                                      {"a/self", "dir"},
                                                      {"a/b/file", "file"},
                                                      {"a/b/up", "dir"},
                                                      {"a/b/abs", "dir"}}));
}

TEST_F(HardeningTest, ModeOfTheReplacedFileIsKept) {
  put("script.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((root_ + "/script.sh").c_str(), 0750), 0);
  ASSERT_TRUE(replace("script.sh", "#!/bin/sh\n", "#!/bin/sh\nexit 0\n"));
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // A new file gets the usual 0666 less the umask.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(fs::fs_write_range(state(), "fresh", {0, 0, "", fs::sha256_hex("")}));
  ::umask(mask);
  ASSERT_EQ(::stat((root_ + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(HardeningTest, AFailedWriteRemovesItsTemporaryFileAndKeepsTheTarget) {
  put("f", "keep me");
  // The kernel refuses to grow any file past 64 KiB: the streaming write fails half way.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = replace("f", "keep me", std::string(1 << 20, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io error: File too large");
  EXPECT_EQ(read("f"), "keep me");
  EXPECT_FALSE(present(temp_name("f")));
}

TEST_F(HardeningTest, AFolderSwappedForALinkAfterTheChecksLeadsNowhere) {
  put("docs/secret.txt", "inside");
  std::ofstream(base_ + "/outside/secret.txt") << "outside";
  auto target = fs::resolve_in_paired_root(state(), "docs/secret.txt");
  ASSERT_TRUE(target);
  // The folder is replaced by a link out of the root between the path rules and the open.
  stdfs::rename(root_ + "/docs", root_ + "/docs-old");
  stdfs::create_symlink(base_ + "/outside", root_ + "/docs");
  auto root = fs::RootDir::open(root_);
  ASSERT_TRUE(root);
  auto rel = root->relative_of(target->resolved);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "docs/secret.txt");
  int fd = root->open_beneath(*rel, O_RDONLY);
  EXPECT_EQ(fd, -EXDEV);
  EXPECT_EQ(fs::open_error(EXDEV).confinement.reason, path::FailureReason::kSymlinkEscape);
  auto opened = root->open_regular(*rel);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), "CONFINEMENT_VIOLATION");
  // The walk used without openat2 follows no link at all.
  EXPECT_LT(fs::internal::open_beneath_by_walk(root->fd(), *rel, O_RDONLY, 0), 0);
  EXPECT_LT(fs::internal::open_beneath_by_walk(root->fd(), "docs", O_RDONLY | O_DIRECTORY, 0), 0);
  int good = fs::internal::open_beneath_by_walk(root->fd(), "docs-old/secret.txt", O_RDONLY, 0);
  ASSERT_GE(good, 0);
  ::close(good);
  EXPECT_EQ(fs::internal::open_beneath_by_walk(root->fd(), "docs-old/../docs-old/secret.txt",
                                               O_RDONLY, 0),
            -EXDEV);
  // Paths outside the root have no part beneath it.
  EXPECT_FALSE(root->relative_of(base_ + "/outside/secret.txt"));
  EXPECT_FALSE(root->relative_of(root_ + "x/a"));
}

} // namespace
} // namespace lm::test
