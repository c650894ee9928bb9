// What a hostile or unusual tree inside the paired folder must not achieve: redirect a write
// through a planted link, block the command thread on a FIFO, loop a listing, leave a partial
// temporary file, be stopped by what another user plants at the temporary name, or reach
// outside through a folder swapped for a link after the path checks.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "src/fs/fs_commands.h"
#include "src/fs/root_dir.h"
#include "tests/fs/fs_fixture.h"

namespace lm::test {
namespace {

namespace stdfs = std::filesystem;
using json::Generic;

// A scratch local user (useradd/userdel) for tests that run as root; `tag` keeps two apart.
class ScratchUser {
public:
  explicit ScratchUser(const std::string& tag) {
    std::string candidate = "lm" + tag + std::to_string(::getpid());
    std::string cmd = "useradd --system --no-create-home --shell /usr/sbin/nologin " + candidate +
                      " >/dev/null 2>&1";
    if (::geteuid() != 0 || std::system(cmd.c_str()) != 0) return;
    if (passwd* pw = ::getpwnam(candidate.c_str())) {
      name_ = candidate;
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ScratchUser() {
    if (!name_.empty()) (void)!std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;
  bool ready() const { return !name_.empty(); }

  // Runs `body` in a child switched to this user; its exit status (0: all went as expected).
  template <class F> int run(F body) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(90);
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }

private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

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
  // The names of the temporary files in `dir`, sorted.
  static std::vector<std::string> temp_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".lm-write-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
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

  // A folder at the name is not ours to remove: the write goes through a random name of the
  // same form instead, and leaves neither that name nor the folder's content changed.
  stdfs::create_directories(root_ + "/" + temp + "/inside");
  auto moved_aside = replace("docs/f.txt", "newer", "x");
  ASSERT_TRUE(moved_aside) << moved_aside.error().display();
  EXPECT_EQ(read("docs/f.txt"), "x");
  EXPECT_TRUE(stdfs::is_directory(root_ + "/" + temp + "/inside"));
  EXPECT_EQ(temp_files(root_ + "/docs"), std::vector<std::string>{temp_name("docs/f.txt")});
  // Once the name is free again it is used again.
  stdfs::remove_all(root_ + "/" + temp);
  ASSERT_TRUE(replace("docs/f.txt", "x", "y"));
  EXPECT_EQ(temp_files(root_ + "/docs"), std::vector<std::string>{});
}

// In a shared sticky folder another user plants a link and a folder at the temporary names of
// a victim's files; the victim may remove neither. Its writes still succeed, through random
// names, nothing is written through the link, and what was planted stays as it was.
TEST_F(HardeningTest, EntriesOfAnotherUserAtTheTemporaryNameInAStickyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the two users";
  ScratchUser victim("vic");
  ScratchUser other("oth");
  ASSERT_TRUE(victim.ready() && other.ready());
  const std::string shared = base_ + "/sticky";
  stdfs::create_directories(shared);
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod((base_ + "/outside").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((base_ + "/outside/victim").c_str(), 0666), 0);
  // The victim binds the shared folder and makes its two files.
  auto as_victim = [&](const std::function<int(fs::PairedRootState&)>& body) {
    return victim.run([&] {
      fs::PairedRootState own;
      auto bound = fs::bind_paired_root(
          nullptr, own, {shared, fs::sha256_hex(path::normalized_root_text(shared)), "v"});
      return bound ? body(own) : 10;
    });
  };
  auto write = [](fs::PairedRootState& st, const std::string& rel, std::string_view old_content,
                  std::string_view bytes) {
    return fs::fs_write_range(
        st, rel, {0, old_content.size(), fs::base64_encode(bytes), fs::sha256_hex(old_content)});
  };
  ASSERT_EQ(as_victim([&](fs::PairedRootState& st) {
              return write(st, "a.txt", "", "a1") && write(st, "b.txt", "", "b1") ? 0 : 11;
            }),
            0);
  // The other user plants a link (to a file the victim may write) and a folder.
  ASSERT_EQ(other.run([&] {
    bool ok = ::symlink((base_ + "/outside/victim").c_str(),
                        (shared + "/" + temp_name("a.txt")).c_str()) == 0 &&
              ::mkdir((shared + "/" + temp_name("b.txt")).c_str(), 0755) == 0;
    return ok ? 0 : 12;
  }),
            0);
  ASSERT_EQ(as_victim([&](fs::PairedRootState& st) {
              auto a = write(st, "a.txt", "a1", "a2");
              auto b = write(st, "b.txt", "b1", "b2");
              if (!a) return 13;
              if (!b) return 14;
              return 0;
            }),
            0);
  EXPECT_EQ(read_at(shared + "/a.txt"), "a2");
  EXPECT_EQ(read_at(shared + "/b.txt"), "b2");
  EXPECT_EQ(outside(), "victim");
  EXPECT_TRUE(stdfs::is_symlink(shared + "/" + temp_name("a.txt")));
  EXPECT_TRUE(stdfs::is_directory(shared + "/" + temp_name("b.txt")));
  EXPECT_EQ(temp_files(shared), (std::vector<std::string>{temp_name("a.txt"), temp_name("b.txt")}));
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
