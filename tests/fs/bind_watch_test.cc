#include <filesystem>

#include <gtest/gtest.h>

#include "tests/fs/fs_fixture.h"

namespace lm::test {
namespace {

namespace stdfs = std::filesystem;
using json::Generic;

class BindTest : public FsFixture {};

TEST_F(BindTest, EveryFileCommandFailsBeforeABinding) {
  const std::string kNoRoot =
      R"({"code":"CONFINEMENT_VIOLATION","message":"no paired root bound"})";
  EXPECT_EQ(call("fs_stat", {{"relPath", "a"}}).json, kNoRoot);
  EXPECT_EQ(call("fs_read_range", {{"relPath", "a"}, {"range", Generic::object()}}).json, kNoRoot);
  EXPECT_EQ(
      call("fs_write_range",
           {{"relPath", "a"},
            {"write",
             {{"offset", 0}, {"old_length", 0}, {"new_bytes_b64", ""}, {"if_match_sha256", ""}}}})
          .json,
      kNoRoot);
  EXPECT_EQ(call("fs_list", {{"relPath", ""}, {"opts", Generic::object()}}).json, kNoRoot);
  EXPECT_EQ(call("fs_watch", {{"relPath", "a"}, {"recursive", true}}).json, kNoRoot);
}

TEST_F(BindTest, BindingRepliesTheDigestOfTheNormalisedRootText) {
  Answer a = bind(root_, "", "pair-7");
  ASSERT_TRUE(a.ok) << a.json;
  // "/" joined with the components of the canonical path, lowercased.
  std::string text = "/" + path::lowercase_per_char(root_);
  EXPECT_EQ(a.json,
            R"({"root_fingerprint":")" + fs::sha256_hex(text) + R"(","pairing_id":"pair-7"})");
  ASSERT_EQ(scope_.allowed.size(), 1u);
  EXPECT_EQ(scope_.allowed[0], std::make_pair(root_, true));
  // Any pairing id is stored as received, the empty one included.
  EXPECT_TRUE(bind(root_, "", "").ok);
}

TEST_F(BindTest, OtherNamesOfTheFolderNeedTheSameFingerprint) {
  stdfs::create_symlink(root_, base_ + "/alias");
  stdfs::create_directories(root_ + "/sub");
  std::string fp = fingerprint_of(root_);
  std::string relative = stdfs::relative(root_, stdfs::current_path()).string();
  for (const std::string& name : {root_ + "/", base_ + "/alias", root_ + "/sub/..", relative}) {
    SCOPED_TRACE(name);
    Answer a = bind(name, fp);
    EXPECT_TRUE(a.ok) << a.json;
  }
  EXPECT_EQ(scope_.allowed.back().first, root_);
}

TEST_F(BindTest, RefusalsLeaveTheBoundRootInPlace) {
  bind_root();
  put("f.txt", "x");
  stdfs::create_directories(base_ + "/other");
  stdfs::create_directories(base_ + "/Mixed");
  std::string fp = fingerprint_of(root_);
  std::string upper = fp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, folder, fingerprint, want;
  };
  const std::string kPrefix =
      R"({"code":"CONFINEMENT_VIOLATION","failure_reason":"canonicalize_error","message":"confinement violation: path confinement violation: canonicalize_error (at segment `<root>`) )";
  const Case kCases[] = {
      {"missing", base_ + "/missing", fp, kPrefix + R"([ENOENT]"})"},
      {"a_file", root_ + "/f.txt", fp, kPrefix + R"([non_absolute_or_not_dir]"})"},
      {"empty_path", "", fp, kPrefix + R"([ENOENT]"})"},
      {"uppercase_digest", root_, upper, kPrefix + R"([fingerprint_mismatch]"})"},
      {"digest_with_space", root_, fp + " ", kPrefix + R"([fingerprint_mismatch]"})"},
      {"another_folders_digest", base_ + "/other", fp, kPrefix + R"([fingerprint_mismatch]"})"},
      // The normalised text is lowercased before hashing.
      {"digest_of_the_unlowered_text", base_ + "/Mixed", fs::sha256_hex("/" + base_ + "/Mixed"),
       kPrefix + R"([fingerprint_mismatch]"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = bind(c.folder, c.fingerprint.empty() ? "-" : c.fingerprint);
    EXPECT_EQ(a.dump(), "err " + c.want);
  }
  // Still the first root: a file in it is seen.
  EXPECT_EQ(ok("fs_stat", {{"relPath", "f.txt"}})["confinement"]["root_fingerprint"], fp);
}

TEST_F(BindTest, RebindingMovesEveryCommandToTheNewFolder) {
  std::string other = base_ + "/other";
  stdfs::create_directories(other);
  put("only-in-a.txt", "a");
  bind_root();
  ASSERT_TRUE(bind(other).ok);
  Generic st = ok("fs_stat", {{"relPath", "only-in-a.txt"}});
  EXPECT_EQ(st["exists"], false);
  EXPECT_EQ(st["confinement"], Generic({{"checked", true},
                                        {"resolved_within_root", true},
                                        {"root_fingerprint", fingerprint_of(other)}}));
}

TEST_F(BindTest, AScopeFailureIsReportedButTheBindingHolds) {
  scope_.fail_with = "scope is closed";
  put("f.txt", "x");
  Answer a = bind(root_);
  EXPECT_EQ(
      a.dump(),
      R"(err {"code":"IO_ERROR","message":"io error: failed to seed fs scope: scope is closed"})");
  EXPECT_EQ(ok("fs_stat", {{"relPath", "f.txt"}})["exists"], true);
}

TEST_F(BindTest, WithoutAShellThereIsNoScopeToSeed) {
  CommandHarness headless; // no FsScope, as in lm-invoke
  json::Generic args;
  args["metadata"] = {
      {"root_path", root_}, {"root_fingerprint", fingerprint_of(root_)}, {"pairing_id", "p"}};
  EXPECT_TRUE(headless.call("bind_paired_root", json::write(args)).ok);
}

class WatchTest : public FsFixture {};

TEST_F(WatchTest, IdentifierIsTheDigestOfPairingPathAndFlag) {
  bind_root();
  EXPECT_EQ(ok("fs_watch", {{"relPath", "src"}, {"recursive", true}})["watch_id"],
            fs::sha256_hex("p1:src:true"));
  EXPECT_EQ(ok("fs_watch", {{"relPath", "src"}, {"recursive", false}})["watch_id"],
            fs::sha256_hex("p1:src:false"));
  // The path as written, not as found: another case is another identifier; nothing need exist.
  EXPECT_EQ(ok("fs_watch", {{"relPath", "SRC/x"}, {"recursive", false}})["watch_id"],
            fs::sha256_hex("p1:SRC/x:false"));
  Generic e = err("fs_watch", {{"relPath", ""}, {"recursive", true}});
  EXPECT_EQ(e["failure_reason"], "traversal");
  stdfs::create_symlink("/etc", root_ + "/out");
  EXPECT_EQ(err("fs_watch", {{"relPath", "out"}, {"recursive", true}})["failure_reason"],
            "symlink_escape");
}

} // namespace
} // namespace lm::test
