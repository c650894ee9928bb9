#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "src/fs/fs_commands.h"
#include "tests/fs/fs_fixture.h"
#include "tests/support/base64_cases.h"

namespace lm::test {
namespace {

namespace stdfs = std::filesystem;
using json::Generic;

class WriteTest : public FsFixture {
protected:
  void SetUp() override { bind_root(); }
  Answer write(const std::string& rel, std::uint64_t offset, std::uint64_t old_length,
               std::string_view bytes, const std::string& digest) {
    return write_b64(rel, offset, old_length, fs::base64_encode(bytes), digest);
  }
  Answer write_b64(const std::string& rel, std::uint64_t offset, std::uint64_t old_length,
                   const std::string& b64, const std::string& digest) {
    return call("fs_write_range", {{"relPath", rel},
                                   {"write",
                                    {{"offset", offset},
                                     {"old_length", old_length},
                                     {"new_bytes_b64", b64},
                                     {"if_match_sha256", digest}}}});
  }
  std::string message(const Answer& a) {
    return Generic::parse(a.json)["message"].get<std::string>();
  }
  // Nothing but the listed names in the folder: no temporary file left behind.
  std::set<std::string> names_in(const std::string& rel) {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(root_ + "/" + rel))
      out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(WriteTest, RangesReplaceInsertAppendAndDelete) {
  struct Case {
    std::string name;
    std::uint64_t offset, old_length;
    std::string bytes, want;
  };
  const Case kCases[] = {
      {"replace_middle", 2, 3, "XY", "01XY56789"}, {"insert", 5, 0, "--", "01234--56789"},
      {"append", 10, 0, "ab", "0123456789ab"},     {"delete_range", 0, 4, "", "456789"},
      {"replace_all", 0, 10, "new", "new"},        {"empty_noop", 10, 0, "", "0123456789"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    put("f", "0123456789");
    Answer a = write("f", c.offset, c.old_length, c.bytes, fs::sha256_hex("0123456789"));
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(read("f"), c.want);
    Generic v = Generic::parse(a.json);
    EXPECT_EQ(v["new_sha256"], fs::sha256_hex(c.want));
    EXPECT_EQ(v["new_size"], c.want.size());
    EXPECT_EQ(v["confinement"]["checked"], true);
    // The reply's digest is what a later read reports.
    EXPECT_EQ(ok("fs_read_range", {{"relPath", "f"}, {"range", Generic::object()}})["sha256"],
              v["new_sha256"]);
  }
  EXPECT_EQ(names_in(""), std::set<std::string>{"f"});
}

TEST_F(WriteTest, CreatesTheFileAndItsFoldersFromEmptyContent) {
  Answer a = write("a/b/c.txt", 0, 0, "hello", fs::sha256_hex(""));
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(read("a/b/c.txt"), "hello");
  EXPECT_EQ(names_in("a/b"), std::set<std::string>{"c.txt"});
  // Another digest for a missing file is a conflict, and nothing is created.
  Answer conflict = write("x/y.txt", 0, 0, "hello", fs::sha256_hex("something"));
  EXPECT_EQ(conflict.json, R"({"code":"CONFLICT","message":"sha256 precondition failed"})");
  EXPECT_FALSE(stdfs::exists(root_ + "/x"));
}

TEST_F(WriteTest, RefusalsLeaveTheFileAsItWas) {
  put("f", "0123456789");
  const std::string sha = fs::sha256_hex("0123456789");
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::uint64_t offset, old_length;
    std::string b64, digest, want;
  };
  const Case kCases[] = {
      {"uppercase_digest", 0, 0, "", upper, "sha256 precondition failed"},
      {"short_digest", 0, 0, "", sha.substr(0, 63), "sha256 precondition failed"},
      {"stale_digest", 0, 0, "", fs::sha256_hex("012345678"), "sha256 precondition failed"},
      {"past_the_end", 11, 0, "", sha, "validation error: write range out of bounds"},
      {"range_past_the_end", 8, 3, "", sha, "validation error: write range out of bounds"},
      {"overflow", kMax, 1, "", sha, "validation error: offset + old_length overflow"},
      {"overflow_beats_bounds", 1, kMax, "", sha, "validation error: offset + old_length overflow"},
      {"digest_checked_before_range", 11, 0, "", upper, "sha256 precondition failed"},
      {"base64_checked_first", 11, 0, "a", upper,
       "validation error: new_bytes_b64 is not valid base64"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message(write_b64("f", c.offset, c.old_length, c.b64, c.digest)), c.want);
    EXPECT_EQ(read("f"), "0123456789");
  }
  EXPECT_EQ(names_in(""), std::set<std::string>{"f"});
}

TEST_F(WriteTest, Base64MustBeStrictStandardWithPadding) {
  struct Case {
    std::string b64;
    bool valid;
  };
  const Case kCases[] = {
      {"aGVsbG8=", true},   {"", true},          {"aGVsbG8", false},      {"aGVs\nbG8=", false},
      {"aGV-bG8=", false},  {"aGV_bG8=", false}, {" aGVsbG8=", false},    {"aGVsbG8= ", false},
      {"aGVsbG8==", false}, {"QR==", false},     {"QQ==", true},          {"QQ=", false},
      {"=", false},         {"QUJD", true},      {"QUJDRA==QQ==", false}, {"+/+/", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.b64);
    put("f", "");
    Answer a = write_b64("f", 0, 0, c.b64, fs::sha256_hex(""));
    EXPECT_EQ(a.ok, c.valid) << a.json;
    if (!c.valid) {
      EXPECT_EQ(message(a), "validation error: new_bytes_b64 is not valid base64");
    }
  }
}

// Bytes of 0x80 and above are no base64 characters: such a text ("\xc3\x81\xc3\x82" is "ÁÂ") is
// refused before the file is touched, never written as the bytes a lax decoder makes of it.
TEST_F(WriteTest, TextsWithHighBytesAreRefusedAndTheFileStaysByteForByte) {
  auto& state = *harness_.states().get<fs::PairedRootState>();
  const std::string original = std::string("0123456789\xff\x00end", 15);
  for (const auto& c : kBase64Rejections) {
    if (!c.high_bytes || c.form != Base64Form::kStandardPadded) continue;
    SCOPED_TRACE(c.name);
    put("f", original);
    struct stat before {};
    ASSERT_EQ(::stat((root_ + "/f").c_str(), &before), 0);
    auto direct =
        fs::fs_write_range(state, "f", {0, 3, std::string(c.text), fs::sha256_hex(original)});
    EXPECT_FALSE(direct) << "wrote " << direct->new_size << " bytes";
    if (!direct) {
      EXPECT_EQ(direct.error().display(), "validation error: new_bytes_b64 is not valid base64");
    }
    // What a page can send (JSON text is UTF-8) goes through the command as the page calls it.
    if (unicode::is_valid_utf8(c.text)) {
      EXPECT_EQ(message(write_b64("f", 0, 3, std::string(c.text), fs::sha256_hex(original))),
                "validation error: new_bytes_b64 is not valid base64");
    }
    EXPECT_EQ(read("f"), original);
    struct stat after {};
    ASSERT_EQ(::stat((root_ + "/f").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // not replaced by a rename either
    EXPECT_EQ(names_in(""), std::set<std::string>{"f"});
  }
}

TEST_F(WriteTest, NewBytesUpToTheLimit) {
  auto& state = *harness_.states().get<fs::PairedRootState>();
  std::string limit(fs::kMaxWriteBytes, 'q');
  auto at_limit =
      fs::fs_write_range(state, "big", {0, 0, fs::base64_encode(limit), fs::sha256_hex("")});
  ASSERT_TRUE(at_limit) << at_limit.error().display();
  EXPECT_EQ(at_limit->new_size, fs::kMaxWriteBytes);
  // The limit is on the new bytes, not on the file: the 8 MiB file takes more.
  auto grow =
      fs::fs_write_range(state, "big", {0, 0, fs::base64_encode("more"), at_limit->new_sha256});
  ASSERT_TRUE(grow) << grow.error().display();
  auto over =
      fs::fs_write_range(state, "big2", {0, 0, fs::base64_encode(limit + "q"), fs::sha256_hex("")});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "limit exceeded: MAX_WRITE_BYTES");
  EXPECT_EQ(over.error().code(), "LIMIT_EXCEEDED");
  EXPECT_FALSE(stdfs::exists(root_ + "/big2"));
}

TEST_F(WriteTest, NonRegularTargetsAreRefused) {
  stdfs::create_directories(root_ + "/dir");
  EXPECT_EQ(write("dir", 0, 0, "x", fs::sha256_hex("")).json,
            R"({"code":"IO_ERROR","message":"io error: Is a directory"})");
  // A path beneath a file cannot have its folder made.
  put("file", "");
  EXPECT_EQ(Generic::parse(write("file/x", 0, 0, "x", fs::sha256_hex("")).json)["code"],
            "IO_ERROR");
  EXPECT_EQ(read("file"), "");
}

} // namespace
} // namespace lm::test
