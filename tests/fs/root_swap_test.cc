// The paired folder (or a folder above it) renamed, replaced or exchanged for a link after it
// was bound: no command, neither ours nor the file-system plugin's, may then reach another
// folder; each answers an error until the folder is back. As root the exchange is made by a
// throw-away second user who may rename entries of a shared team folder (group-writable, no
// sticky bit); otherwise by a child of the same user, which is all the race needs.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "lm-path/components.h"
#include "lm-path/confine.h"
#include "src/capability/fs_path_scope.h"
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"
#include "src/plugins/fs_plugin.h"
#include "tests/shell/foreign_primary.h"
#include "tests/support/test_support.h"

namespace lm::test {
namespace {

namespace stdfs = std::filesystem;
using json::Generic;

constexpr std::string_view kPaired = "paired\n";
constexpr std::string_view kPrivate = "PRIVATE\n";

int exchange_entries(const std::string& a, const std::string& b) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// base/shared/proj is the paired folder (notes.txt), base/private a 0700 folder of ours that
// holds its own notes.txt; base/shared/swap is a link to it.
class RootSwap : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = stdfs::canonical(tmp_.path()).string();
    shared_ = base_ + "/shared";
    proj_ = shared_ + "/proj";
    private_ = base_ + "/private";
    ::chmod(base_.c_str(), 0755);
    stdfs::create_directories(proj_ + "/docs");
    stdfs::create_directories(private_ + "/docs");
    ::chmod(private_.c_str(), 0700);
    std::ofstream(proj_ + "/notes.txt", std::ios::binary) << kPaired;
    std::ofstream(proj_ + "/docs/a.md", std::ios::binary) << kPaired;
    std::ofstream(private_ + "/notes.txt", std::ios::binary) << kPrivate;
    std::ofstream(private_ + "/docs/a.md", std::ios::binary) << kPrivate;
    stdfs::create_symlink(private_, shared_ + "/swap");
    auto bound = fs::bind_paired_root(
        nullptr, state_, {proj_, fs::sha256_hex(path::normalized_root_text(proj_)), "p"});
    ASSERT_TRUE(bound) << bound.error().display();
    scope_.allow_directory(proj_, true);
  }

  fs::FsResult<fs::FsReadRangeResult> read_notes() {
    return fs::fs_read_range(state_, "notes.txt", {0, std::nullopt});
  }
  fs::FsResult<fs::FsWriteRangeResult> create(const std::string& rel) {
    return fs::fs_write_range(state_, rel, {0, 0, fs::base64_encode("x"), fs::sha256_hex("")});
  }
  Result<std::string> plugin(std::string_view command, Generic args) {
    return app::run_fs_command(scope_, command, args);
  }
  // Whatever the commands did, the private folder holds only its own two files.
  void expect_private_untouched() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(private_))
      names.push_back(stdfs::relative(e.path(), private_).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/a.md", "notes.txt"}));
    EXPECT_EQ(slurp(private_ + "/notes.txt"), kPrivate);
  }
  // Every paired-folder command refuses with the root's error.
  void expect_every_command_refused(const std::string& detail) {
    const std::string want = "confinement violation: path confinement violation: "
                             "canonicalize_error (at segment `<root>`) [" +
                             detail + "]";
    auto r = read_notes();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), want);
    auto st = fs::fs_stat(state_, "notes.txt");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), want);
    auto w = create("new.txt");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), want);
    for (const char* rel : {"", "docs"}) {
      auto l = fs::fs_list(state_, rel, {true, std::nullopt});
      ASSERT_FALSE(l) << rel;
      EXPECT_EQ(l.error().display(), want);
    }
    auto watch = fs::fs_watch(state_, "docs", false);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().display(), want);
    auto p = plugin("read_text_file", {{"path", proj_ + "/notes.txt"}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, ErrorCode::kConfinement);
    EXPECT_EQ(p.error().message, "forbidden path: " + proj_ +
                                     "/notes.txt (the folder was moved or replaced since it "
                                     "was allowed)");
    EXPECT_FALSE(plugin("write_text_file", {{"path", proj_ + "/pnew.txt"}, {"data", "x"}}));
    EXPECT_FALSE(plugin("remove", {{"path", proj_}, {"options", {{"recursive", true}}}}));
    expect_private_untouched();
  }
  void expect_commands_work() {
    auto r = read_notes();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->bytes, kPaired);
    auto p = plugin("read_text_file", {{"path", proj_ + "/notes.txt"}});
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(*p, json::quote(kPaired));
  }

  TempDir tmp_;
  std::string base_, shared_, proj_, private_;
  fs::PairedRootState state_;
  const stdfs::path none_ = "/nonexistent-app-folder";
  app::FsPathScope scope_{app::ResolvedCapability{},
                          app::AppFolders{none_, none_, none_, none_, none_}};
};

TEST_F(RootSwap, AFolderExchangedForALinkIsRefusedUntilItIsBack) {
  expect_commands_work();
  ASSERT_EQ(exchange_entries(proj_, shared_ + "/swap"), 0);
  expect_every_command_refused("root_replaced");
  // The held folder itself (now under the other name) was not touched either.
  EXPECT_EQ(slurp(shared_ + "/swap/notes.txt"), kPaired);
  ASSERT_EQ(exchange_entries(proj_, shared_ + "/swap"), 0);
  expect_commands_work();
}

TEST_F(RootSwap, AFolderMovedAwayOrReplacedByAnotherIsRefused) {
  stdfs::rename(proj_, shared_ + "/moved");
  expect_every_command_refused("ENOENT");
  // A real folder of the same name, with the same files, is still not the bound one.
  stdfs::create_directories(proj_);
  std::ofstream(proj_ + "/notes.txt", std::ios::binary) << kPrivate;
  expect_every_command_refused("root_replaced");
  EXPECT_EQ(slurp(proj_ + "/notes.txt"), kPrivate);
  stdfs::remove_all(proj_);
  stdfs::rename(shared_ + "/moved", proj_);
  expect_commands_work();
  // Binding again takes the folder now at the path.
  stdfs::rename(proj_, shared_ + "/moved");
  stdfs::create_directories(proj_);
  std::ofstream(proj_ + "/notes.txt", std::ios::binary) << "new\n";
  ASSERT_TRUE(fs::bind_paired_root(
      nullptr, state_, {proj_, fs::sha256_hex(path::normalized_root_text(proj_)), "p"}));
  auto r = read_notes();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->bytes, "new\n");
}

TEST_F(RootSwap, AFolderAboveTheRootExchangedForALinkIsRefused) {
  // A copy of the layout elsewhere, with the private file where the paired one was.
  const std::string decoy = base_ + "/decoy";
  stdfs::create_directories(decoy + "/proj");
  std::ofstream(decoy + "/proj/notes.txt", std::ios::binary) << kPrivate;
  stdfs::create_symlink(decoy, base_ + "/shared-link");
  ASSERT_EQ(exchange_entries(shared_, base_ + "/shared-link"), 0);
  expect_every_command_refused("root_replaced");
  EXPECT_EQ(slurp(decoy + "/proj/notes.txt"), kPrivate);
  ASSERT_EQ(exchange_entries(shared_, base_ + "/shared-link"), 0);
  expect_commands_work();
}

// The exchange looped by another user while the commands run: every answer is the paired
// file or a refusal, and no write lands in the private folder.
TEST_F(RootSwap, ALoopedExchangeNeverReachesThePrivateFolder) {
  ThrowAwayUser user;
  if (::geteuid() == 0) {
    ASSERT_TRUE(user.ready()) << user.why_not();
    // The team folder: the other user's group may rename its entries; no sticky bit.
    ASSERT_EQ(::chown(shared_.c_str(), 0, user.gid()), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 0770), 0);
    stdfs::remove(shared_ + "/swap");
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (user.ready() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0))
      ::_exit(2);
    int dir = ::open(shared_.c_str(), O_PATH | O_DIRECTORY);
    if (dir < 0) ::_exit(3);
    if (user.ready() && ::symlinkat(private_.c_str(), dir, "swap") != 0) ::_exit(4);
    if (::write(ready[1], "R", 1) != 1) ::_exit(5);
    for (;;) ::syscall(SYS_renameat2, dir, "proj", dir, "swap", RENAME_EXCHANGE);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  std::map<std::string, int> answers;
  int private_answers = 0;
  for (int i = 0; i < 1500; ++i) {
    auto r = read_notes();
    if (r && r->bytes == kPrivate) ++private_answers;
    ++answers[r ? std::string(r->bytes) : r.error().display()];
    auto p = plugin("read_text_file", {{"path", proj_ + "/notes.txt"}});
    if (p && *p == json::quote(kPrivate)) ++private_answers;
    ++answers[p ? *p : p.error().message];
  }
  for (int i = 0; i < 150; ++i) {
    (void)create("new-" + std::to_string(i) + ".txt");
    (void)plugin("write_text_file",
                 {{"path", proj_ + "/pnew-" + std::to_string(i) + ".txt"}, {"data", "x"}});
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (stdfs::is_symlink(proj_)) {
    ASSERT_EQ(exchange_entries(proj_, shared_ + "/swap"), 0);
  }

  EXPECT_EQ(private_answers, 0);
  expect_private_untouched();
  // Only the paired file and the refusals of a folder not in place were answered.
  const std::string refused = "confinement violation: path confinement violation: "
                              "canonicalize_error (at segment `<root>`) [root_replaced]";
  const std::string plugin_refused = "forbidden path: " + proj_ +
                                     "/notes.txt (the folder was moved or replaced since it was "
                                     "allowed)";
  for (const auto& [answer, n] : answers) {
    EXPECT_TRUE(answer == kPaired || answer == json::quote(kPaired) || answer == refused ||
                answer == plugin_refused)
        << n << " x " << answer;
  }
  // The exchange did run meanwhile: both commands met the folder away from its name.
  EXPECT_GT(answers[refused], 0);
  EXPECT_GT(answers[plugin_refused], 0);
}

} // namespace
} // namespace lm::test

namespace lm::test {
namespace {

// The plugin's scope with the folder held against the same folder admitted by its path (the
// form it replaces): in place they admit alike; exchanged for a link to a copy, the path form
// admits from the copy while the held form admits nothing.
TEST(HeldScopeDifferential, TheHeldFolderNeverAdmitsWhatItsPathEntryRefused) {
  TempDir tmp;
  const std::string base = stdfs::canonical(tmp.path()).string();
  const std::string root = base + "/root";
  const stdfs::path none = "/nonexistent-app-folder";
  app::FsPathScope by_path(app::ResolvedCapability{},
                           app::AppFolders{none, none, none, none, none});
  by_path.allow_directory(root, true); // not made yet: admitted by its path
  stdfs::create_directories(root + "/src/lib");
  stdfs::create_directories(base + "/outside");
  std::ofstream(root + "/src/main.rs") << "fn main() {}";
  std::ofstream(base + "/outside/secret.txt") << "secret";
  for (auto [target, at] :
       std::vector<std::pair<std::string, std::string>>{{"src", "in"},
                                                        {"../outside", "out"},
                                                        {root + "/src", "abs_in"},
                                                        {"/etc", "abs_out"},
                                                        {"nowhere", "dangling"},
                                                        {"..", "src/back"}}) {
    stdfs::create_symlink(target, root + "/" + at);
  }
  app::FsPathScope held(app::ResolvedCapability{}, app::AppFolders{none, none, none, none, none});
  held.allow_directory(root, true);
  // Paths as tools print them, made absolute as a page hands them to the plugin.
  const std::vector<std::string> kRel = {"",
                                         "src/main.rs",
                                         "src//lib/",
                                         "./src/main.rs",
                                         "src/main.rs:12",
                                         "M  src/main.rs",
                                         "a/src/main.rs",
                                         "in/main.rs",
                                         "in/../src",
                                         "out/secret.txt",
                                         "abs_in/main.rs",
                                         "abs_out/passwd",
                                         "dangling",
                                         "dangling/x",
                                         "src/back/src/main.rs",
                                         "src/back/../outside",
                                         "New/Deep/x",
                                         "src/main.rs/x"};
  auto answer = [](const Result<app::AdmittedPath>& r) {
    return r ? "ok:" + r->root + "|" + r->relative : "err:" + r.error().message;
  };
  for (const auto& rel : kRel) {
    for (app::FinalLink final : {app::FinalLink::kFollow, app::FinalLink::kKeep}) {
      SCOPED_TRACE(rel);
      const std::string page_path = root + "/" + rel;
      EXPECT_EQ(answer(held.admit(page_path, final)), answer(by_path.admit(page_path, final)));
    }
  }
  stdfs::copy(root, base + "/copy",
              stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  stdfs::create_symlink(base + "/copy", base + "/link");
  ASSERT_EQ(exchange_entries(root, base + "/link"), 0);
  EXPECT_TRUE(by_path.admit(root + "/src/main.rs")); // the copy, by its path
  for (const auto& rel : kRel) {
    SCOPED_TRACE(rel);
    auto r = held.admit(root + "/" + rel);
    ASSERT_FALSE(r);
    // A ".." is refused by its text before any folder is looked at.
    const std::string why = rel.find("..") != std::string::npos
                                ? ""
                                : " (the folder was moved or replaced since it was allowed)";
    EXPECT_EQ(r.error().message, "forbidden path: " + root + "/" + rel + why);
  }
}

} // namespace
} // namespace lm::test
