// Leftover temporary files of the durable writes: only this file's own are ever removed.
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "tests/support/test_support.h"

namespace lm::files {
namespace {

TEST(FileIo, LeftoverTempsOfOneFileAreRemovedAndNothingElse) {
  test::TempDir dir;
  const auto target = dir.path() / "rdp-identity-0123.json.age";
  const std::set<std::string> leftovers = {".rdp-identity-0123.json.age.Ab12Cd",
                                           ".rdp-identity-0123.json.age.zzzzzz"};
  const std::set<std::string> kept = {
      "rdp-identity-0123.json.age",          // the file itself
      ".rdp-identity-0123.json.age.Ab12C",   // five characters
      ".rdp-identity-0123.json.age.Ab12Cd7", // seven
      ".rdp-identity-0123.json.age.Ab-2Cd",  // not a letter or digit
      ".rdp-identity-9999.json.age.Ab12Cd",  // another file's
      "rdp-identity-0123.json.age.Ab12Cd",   // no leading dot
      ".rdp-identity-0123.json.ageXAb12Cd",  // no dot before the suffix
  };
  for (const auto& name : leftovers) std::ofstream(dir.path() / name) << "x";
  for (const auto& name : kept) std::ofstream(dir.path() / name) << "x";
  // A link named like a leftover goes; what it points to stays.
  std::ofstream(dir.path() / "elsewhere") << "x";
  std::filesystem::create_symlink(dir.path() / "elsewhere",
                                  dir.path() / ".rdp-identity-0123.json.age.L1nk00");

  auto removed = remove_leftover_temps(target);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, leftovers.size() + 1);
  std::set<std::string> now;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    now.insert(e.path().filename().string());
  std::set<std::string> want = kept;
  want.insert("elsewhere");
  EXPECT_EQ(now, want);

  // A missing folder is an error, not a crash.
  EXPECT_FALSE(remove_leftover_temps(dir.path() / "absent" / "file"));
}

TEST(FileIo, FolderLockIsExclusiveAcrossDescriptions) {
  test::TempDir dir;
  auto held = lock_folder(dir.path());
  ASSERT_TRUE(held) << held.error().message;
  // Another open description of the folder cannot take it while it is held.
  UniqueFd other(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(other);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  held->reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(lock_folder(dir.path() / "absent"));
}

// Every failure names the file or folder it met, so the user can tell where to look: the folder
// itself when no file could be made in it, the file in the way of a folder to be made.
TEST(FileIo, FailuresNameTheFileOrFolder) {
  test::TempDir dir;
  const auto file = dir.path() / "a-file";
  std::ofstream(file) << "x";
  const std::string bytes = "data";
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  const std::string in_the_way = file.string() + ": Not a directory";
  struct Case {
    const char* what;
    Result<void> outcome;
    std::string message;
  };
  const Case cases[] = {
      {"replace below a file", replace_file(file / "x.json", data), in_the_way},
      {"create once below a file", create_file_once(file / "salt", data).transform([](bool) {}),
       in_the_way},
      {"folders below a file", make_private_dirs(file / "a" / "b"), in_the_way},
      {"plain folders below a file", make_dirs(file / "a"), in_the_way},
      {"read a folder", read_whole_file(dir.path()).transform([](auto&&) {}),
       dir.path().string() + ": Is a directory"},
      {"lock a missing folder", lock_folder(dir.path() / "absent").transform([](auto&&) {}),
       (dir.path() / "absent").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().code, ErrorCode::kIo);
    EXPECT_EQ(c.outcome.error().message, c.message);
  }
  // Missing folders are made, the last one the user's alone.
  ASSERT_TRUE(make_private_dirs(dir.path() / "p" / "q"));
  EXPECT_EQ(std::filesystem::status(dir.path() / "p" / "q").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(make_private_dirs(dir.path() / "p" / "q")) << "an existing folder is fine";
}

} // namespace
} // namespace lm::files
