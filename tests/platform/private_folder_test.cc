// The folder of the web view's stored data: made or narrowed to its owner alone, with an access
// list that keeps what the web processes create there later private too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gtk/gtk_shell.h"
#include "tests/support/test_support.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using test::open_to_others;

// What an earlier run left is narrowed to the owner, and what the web processes create later in
// the folder is the owner's alone too, whatever the umask; a link is never followed.
TEST(PrivateFolder, ExistingAndLaterEntriesAreTheOwnersAlone) {
  using platform::gtk::make_private_folder;
  test::TempDir tmp;
  const fs::path outside = tmp.path() / "outside.txt";
  std::ofstream(outside) << "x";
  ::chmod(outside.c_str(), 0644);
  const fs::path base = tmp.path() / "share" / "prog";
  fs::create_directories(base / "storage" / "deep");
  std::ofstream(base / "hsts-storage.sqlite") << "old";
  std::ofstream(base / "storage" / "deep" / "localstorage.sqlite3") << "old";
  for (const fs::path& p : {base, base / "storage", base / "storage" / "deep"})
    ::chmod(p.c_str(), 0755);
  ::chmod((base / "hsts-storage.sqlite").c_str(), 0644);
  ::chmod((base / "storage" / "deep" / "localstorage.sqlite3").c_str(), 0666);
  fs::create_symlink(outside, base / "storage" / "link");

  auto made = make_private_folder(base.string());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->unnarrowed, 0u);
  EXPECT_EQ(open_to_others(base), std::vector<std::string>{});
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::others_read, fs::perms::others_read)
      << "the link's target is left alone";

  ASSERT_TRUE(made->inherited) << "this file system keeps access lists";
  const mode_t old = ::umask(022);
  int fd = ::open((base / "storage" / "deep" / "new.sqlite3").c_str(), O_CREAT | O_WRONLY, 0644);
  ::mkdir((base / "storage" / "new-folder").c_str(), 0777);
  ::umask(old);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(base / "storage" / "new-folder" / "blob") << "later";
  EXPECT_EQ(open_to_others(base), std::vector<std::string>{});

  // The next start finds it private; a folder someone opened up again is narrowed again.
  auto again = make_private_folder(base.string());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->inherited);
  ::chmod(base.c_str(), 0755);
  ::chmod((base / "hsts-storage.sqlite").c_str(), 0644);
  ASSERT_TRUE(make_private_folder(base.string()));
  EXPECT_EQ(open_to_others(base), std::vector<std::string>{});

  // A fresh folder with missing parents; a link or a file where the folder should be.
  auto fresh = make_private_folder((tmp.path() / "a" / "b" / "prog").string());
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fs::status(tmp.path() / "a" / "b" / "prog").permissions(), fs::perms::owner_all);
  fs::create_symlink(base, tmp.path() / "linked");
  auto linked = make_private_folder((tmp.path() / "linked").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, ErrorCode::kConfinement);
  auto file = make_private_folder(outside.string());
  ASSERT_FALSE(file);
  EXPECT_FALSE(make_private_folder("relative/prog"));
}

} // namespace
} // namespace lm
