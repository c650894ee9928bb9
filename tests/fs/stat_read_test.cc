#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/fs/fs_commands.h"
#include "tests/fs/fs_fixture.h"

namespace lm::test {
namespace {

namespace stdfs = std::filesystem;
using json::Generic;

class StatTest : public FsFixture {
protected:
  void SetUp() override { bind_root(); }
};

TEST_F(StatTest, KindsSizesAndDigests) {
  put("src/main.rs", "fn main() {}");
  put("empty", "");
  stdfs::create_symlink("src/main.rs", root_ + "/link");
  struct Case {
    std::string rel, want;
  };
  const std::string main_sha = fs::sha256_hex("fn main() {}");
  const Case kCases[] = {
      {"src/main.rs", R"({"exists":true,"kind":"file","size":12,"sha256":")" + main_sha + "\"}"},
      {"empty", R"({"exists":true,"kind":"file","size":0,"sha256":")" + fs::sha256_hex("") + "\"}"},
      {"src", R"({"exists":true,"kind":"dir","size":0})"},
      // A link inside the root is resolved by the path rules: the target is reported.
      {"link", R"({"exists":true,"kind":"file","size":12,"sha256":")" + main_sha + "\"}"},
      {"src/new/deeper", R"({"exists":false,"kind":null,"size":0})"},
      {"src/main.rs/below_a_file", R"({"exists":false,"kind":null,"size":0})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rel);
    Generic st = ok("fs_stat", {{"relPath", c.rel}});
    json::Value brief = {{"exists", st["exists"]}, {"kind", st["kind"]}, {"size", st["size"]}};
    if (st.contains("sha256")) brief["sha256"] = st["sha256"];
    EXPECT_EQ(json::write(brief), c.want);
    EXPECT_EQ(st["confinement"]["checked"], true);
    if (!st["exists"]) {
      EXPECT_EQ(json::write(st["mtime_ms"]), "0.0");
    }
  }
}

TEST_F(StatTest, ModificationTimeInMillisecondsWithFraction) {
  put("t", "x");
  struct timespec times[2] = {{1, 500000000}, {1, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/t").c_str(), times, 0), 0);
  EXPECT_EQ(ok("fs_stat", {{"relPath", "t"}})["mtime_ms"], 1500.0);
  struct timespec before_epoch[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/t").c_str(), before_epoch, 0), 0);
  EXPECT_EQ(ok("fs_stat", {{"relPath", "t"}})["mtime_ms"], 0.0);
  // Key order of the record.
  Answer raw = call("fs_stat", {{"relPath", "t"}});
  EXPECT_TRUE(
      raw.json.starts_with(R"({"exists":true,"kind":"file","size":1,"mtime_ms":0.0,"sha256":")"))
      << raw.json;
}

TEST_F(StatTest, RefusedPathsCarryTheirReason) {
  stdfs::create_symlink(base_, root_ + "/up");
  stdfs::create_symlink("missing", root_ + "/dangling");
  EXPECT_EQ(
      call("fs_stat", {{"relPath", "a/../b"}}).json,
      R"({"code":"CONFINEMENT_VIOLATION","failure_reason":"traversal","message":"confinement violation: path confinement violation: traversal"})");
  EXPECT_EQ(
      call("fs_stat", {{"relPath", "up/x"}}).json,
      R"x({"code":"CONFINEMENT_VIOLATION","failure_reason":"symlink_escape","message":"confinement violation: path confinement violation: symlink_escape (at segment `up`)"})x");
  EXPECT_EQ(err("fs_stat", {{"relPath", "dangling"}})["message"],
            "confinement violation: path confinement violation: canonicalize_error (at segment "
            "`dangling`) [ENOENT]");
}

class ReadTest : public FsFixture {
protected:
  void SetUp() override {
    bind_root();
    put("ten", "0123456789");
  }
  Answer read_range(const std::string& rel, Generic range) {
    return call("fs_read_range", {{"relPath", rel}, {"range", range}});
  }
};

TEST_F(ReadTest, RangesOfATenByteFile) {
  struct Case {
    std::string name;
    Generic range;
    std::string want; // "bytes|eof" or the error message
  };
  const Case kCases[] = {
      {"rest_from_4", {{"offset", 4}}, "456789|true"},
      {"two_from_4", {{"offset", 4}, {"length", 2}}, "45|false"},
      {"to_the_end_exactly", {{"offset", 4}, {"length", 6}}, "456789|true"},
      {"past_the_end", {{"offset", 8}, {"length", 5}}, "89|true"},
      {"at_the_end", {{"offset", 10}}, "|true"},
      {"null_length_is_absent", {{"offset", 0}, {"length", nullptr}}, "0123456789|true"},
      {"array_form", Generic::array({3, 1}), "3|false"},
      {"defaults", Generic::object(), "0123456789|true"},
      {"zero_length", {{"offset", 3}, {"length", 0}}, "|false"},
      {"limit_is_allowed", {{"length", 8388608}}, "0123456789|true"},
      {"beyond_end", {{"offset", 11}}, "validation error: offset beyond end of file"},
      {"over_limit_on_small_file", {{"length", 8388609}}, "limit exceeded: MAX_READ_BYTES"},
      {"limit_checked_before_offset",
       {{"offset", 11}, {"length", 8388609}},
       "limit exceeded: MAX_READ_BYTES"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Answer a = read_range("ten", c.range);
    Generic v = Generic::parse(a.json);
    if (!a.ok) {
      EXPECT_EQ(v["message"].get<std::string>(), c.want);
      continue;
    }
    auto bytes = fs::base64_decode_strict(v["bytes_base64"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes + "|" + (v["eof"] ? "true" : "false"), c.want);
    EXPECT_EQ(v["sha256"], fs::sha256_hex("0123456789"));
    EXPECT_EQ(v["total_size"], 10);
  }
}

TEST_F(ReadTest, MissingFilesAndFoldersAreIoErrors) {
  stdfs::create_directories(root_ + "/dir");
  EXPECT_EQ(read_range("nope", Generic::object()).json,
            R"({"code":"IO_ERROR","message":"io error: No such file or directory"})");
  EXPECT_EQ(read_range("dir", Generic::object()).json,
            R"({"code":"IO_ERROR","message":"io error: Is a directory"})");
}

TEST_F(ReadTest, FilesOverTheLimitAreReadOnlyInRanges) {
  std::string big(fs::kMaxReadBytes + 1, 'z');
  big[fs::kMaxReadBytes] = 'E';
  put("big", big);
  EXPECT_EQ(Generic::parse(read_range("big", Generic::object()).json)["message"],
            "limit exceeded: MAX_READ_BYTES");
  // Called directly: the replies hold 8 MiB each.
  auto& state = *harness_.states().get<fs::PairedRootState>();
  auto tail = fs::fs_read_range(state, "big", {1, std::nullopt});
  ASSERT_TRUE(tail) << tail.error().display();
  EXPECT_EQ(tail->total_size, fs::kMaxReadBytes + 1);
  EXPECT_TRUE(tail->eof);
  EXPECT_EQ(tail->sha256, fs::sha256_hex(big));
  EXPECT_EQ(tail->bytes, big.substr(1));
  auto head = fs::fs_read_range(state, "big", {0, fs::kMaxReadBytes});
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->eof);
  EXPECT_EQ(head->bytes, big.substr(0, fs::kMaxReadBytes));
  // The reply text carries the same bytes in base64.
  Generic reply = Generic::parse(fs::reply_text(*head));
  EXPECT_EQ(*fs::base64_decode_strict(reply["bytes_base64"].get<std::string>()), head->bytes);
  EXPECT_EQ(reply["sha256"], head->sha256);
}

// A file larger than the commands hash whole: a sparse one planted by anyone who can write the
// folder costs nothing to make and would hold the file commands for minutes per call.
TEST_F(ReadTest, FilesTooLargeToHashAreReportedWithoutDigestAndRefusedForRanges) {
  put("huge", "");
  ASSERT_EQ(::truncate((root_ + "/huge").c_str(), static_cast<off_t>(fs::kMaxHashBytes + 1)), 0);
  Generic stat = ok("fs_stat", {{"relPath", "huge"}});
  EXPECT_EQ(stat["exists"], true);
  EXPECT_EQ(stat["kind"], "file");
  EXPECT_EQ(stat["size"], fs::kMaxHashBytes + 1);
  EXPECT_FALSE(stat.contains("sha256")) << stat;
  struct Case {
    std::string_view command;
    Generic args;
  };
  const Case kCases[] = {
      {"fs_read_range", {{"relPath", "huge"}, {"range", {{"offset", 0}, {"length", 16}}}}},
      {"fs_write_range",
       {{"relPath", "huge"},
        {"write",
         {{"offset", 0},
          {"old_length", 0},
          {"new_bytes_b64", "eA=="},
          {"if_match_sha256", fs::sha256_hex("")}}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    Generic e = err(c.command, c.args);
    EXPECT_EQ(e["code"], "LIMIT_EXCEEDED") << e;
    EXPECT_EQ(e["message"], "limit exceeded: MAX_HASH_BYTES");
  }
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/huge").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), fs::kMaxHashBytes + 1) << "left as it was";
}

} // namespace
} // namespace lm::test
