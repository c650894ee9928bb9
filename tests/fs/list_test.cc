#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "src/fs/fs_commands.h"
#include "tests/fs/fs_fixture.h"

namespace lm::test {
namespace {

namespace stdfs = std::filesystem;
using json::Generic;

class ListTest : public FsFixture {
protected:
  void SetUp() override { bind_root(); }
  Answer list(const std::string& rel, Generic opts) {
    return call("fs_list", {{"relPath", rel}, {"opts", opts}});
  }
  // "rel_path:kind" of each entry, sorted (the folder order is the system's).
  std::set<std::string> listed(const std::string& rel, Generic opts) {
    Answer a = list(rel, opts);
    EXPECT_TRUE(a.ok) << a.json;
    std::set<std::string> out;
    if (!a.ok) return out;
    Generic reply = Generic::parse(a.json);
    for (const auto& e : reply["entries"]) {
      out.insert(e["rel_path"].get<std::string>() + ":" + e["kind"].get<std::string>());
    }
    return out;
  }
  void sized(const std::string& rel, off_t size) {
    put(rel, "");
    ASSERT_EQ(::truncate((root_ + "/" + rel).c_str(), size), 0); // sparse: costs no disk
  }
  std::string message(const Answer& a) {
    return Generic::parse(a.json)["message"].get<std::string>();
  }
};

TEST_F(ListTest, RootAndSubfolderPrefixesWithAndWithoutRecursion) {
  put("top.md", "1");
  put("docs/a.md", "22");
  put("docs/sub/b.md", "333");
  using S = std::set<std::string>;
  EXPECT_EQ(listed("", Generic::object()), (S{"top.md:file", "docs:dir"}));
  EXPECT_EQ(listed("", {{"recursive", true}}),
            (S{"top.md:file", "docs:dir", "docs/a.md:file", "docs/sub:dir", "docs/sub/b.md:file"}));
  EXPECT_EQ(listed("docs", {{"recursive", false}}), (S{"docs/a.md:file", "docs/sub:dir"}));
  EXPECT_EQ(listed("docs", Generic::array({true})),
            (S{"docs/a.md:file", "docs/sub:dir", "docs/sub/b.md:file"}));
  // Keys of an entry in field order.
  EXPECT_NE(list("docs", Generic::object())
                .json.find(R"({"rel_path":"docs/a.md","kind":"file","size":2,"mtime_ms":)"),
            std::string::npos);
}

TEST_F(ListTest, DepthFirstTheLastFoundFolderNext) {
  put("a/x/1", "");
  put("a/y/2", "");
  Generic entries = Generic::parse(list("", {{"recursive", true}}).json)["entries"];
  std::vector<std::string> order;
  for (const auto& e : entries) order.push_back(e["rel_path"]);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "a");
  // a's two folders come in the system's order; the one found second is entered first.
  std::string first = order[1], second = order[2];
  EXPECT_EQ(order[3], second + "/" + (second == "a/x" ? "1" : "2"));
  EXPECT_EQ(order[4], first + "/" + (first == "a/x" ? "1" : "2"));
}

TEST_F(ListTest, ToolFoldersAndNamesThePathRulesRefuseAreLeftOut) {
  put(".git/config", "");
  put("node_modules/m/index.js", "");
  put("src/.lmassets/x", "");
  put(".Git/kept", "");
  put("notes (1).txt", "");
  put("caf\u00E9.txt", "");
  put("CON.txt", "");
  put("ok.txt", "");
  put("trailing.", "");
  stdfs::create_symlink("/etc", root_ + "/out");
  stdfs::create_symlink("missing", root_ + "/dangling");
  using S = std::set<std::string>;
  EXPECT_EQ(listed("", {{"recursive", true}}),
            (S{".Git:dir", ".Git/kept:file", "ok.txt:file", "src:dir"}));
}

TEST_F(ListTest, GlobFiltersFileNamesOnly) {
  for (std::string n : {"a.md", "b.txt", "notes1.txt", "README.md", "x.m"}) put(n, "");
  stdfs::create_directories(root_ + "/dir.txt");
  stdfs::create_symlink("a.md", root_ + "/link.md"); // resolved to its target: a file
  struct Case {
    std::string glob;
    std::set<std::string> files;
  };
  const Case kCases[] = {
      {"*", {"a.md", "b.txt", "notes1.txt", "README.md", "x.m", "link.md"}},
      {"*.md", {"a.md", "README.md", "link.md"}},
      {"notes*", {"notes1.txt"}},
      {"README.md", {"README.md"}},
      {"readme.md", {}},
      {"*.m*", {}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.glob);
    std::set<std::string> want{"dir.txt:dir"};
    for (const auto& f : c.files) want.insert(f + ":file");
    EXPECT_EQ(listed("", {{"glob", c.glob}}), want);
  }
  EXPECT_EQ(listed("", {{"glob", nullptr}}).size(), 7u);
}

TEST_F(ListTest, LimitsOnEntriesAndSummedSizes) {
  sized("big/three", 3 << 20);
  sized("big/two", 2 << 20);
  EXPECT_EQ(message(list("big", Generic::object())), "limit exceeded: MAX_LIST_BYTES");
  sized("exact/three", 3 << 20);
  sized("exact/one", 1 << 20);
  EXPECT_TRUE(list("exact", Generic::object()).ok);
  sized("exact/byte", 1);
  EXPECT_EQ(message(list("exact", Generic::object())), "limit exceeded: MAX_LIST_BYTES");

  stdfs::create_directories(root_ + "/many");
  for (int i = 0; i < 5000; ++i) {
    int fd = ::open((root_ + "/many/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto& state = *harness_.states().get<fs::PairedRootState>();
  auto full = fs::fs_list(state, "many", {});
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->entries.size(), 5000u);
  put("many/one_more", "");
  auto over = fs::fs_list(state, "many", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "limit exceeded: MAX_LIST_ENTRIES");
}

TEST_F(ListTest, TargetMustBeAFolder) {
  put("f.txt", "");
  for (std::string rel : {"f.txt", "missing", "f.txt/below"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(
        list(rel, Generic::object()).json,
        R"({"code":"VALIDATION","message":"validation error: list target is not a directory"})");
  }
  EXPECT_EQ(Generic::parse(list("../x", Generic::object()).json)["failure_reason"], "traversal");
  // The empty path reaches the root without the path rules; a vanished root is named.
  stdfs::rename(root_, base_ + "/moved");
  Generic gone = Generic::parse(list("", Generic::object()).json);
  EXPECT_EQ(gone["message"], "confinement violation: path confinement violation: "
                             "canonicalize_error (at segment `<root>`) [ENOENT]");
  EXPECT_EQ(gone["failure_reason"], "canonicalize_error");
}

} // namespace
} // namespace lm::test

namespace lm::fs {
namespace {

// The replies' exact text: members in field order, texts escaped (invalid UTF-8 replaced),
// modification times in the shortest form that reads back, integral ones with ".0".
TEST(ReplyText, EveryRecordIsPinned) {
  const Confinement c{"\"fp\""};
  const std::string conf = R"("confinement":{"checked":true,"root_fingerprint":"\"fp\"",)"
                           R"("resolved_within_root":true})";
  struct Case {
    std::string name, got, want;
  };
  const std::string all_bytes = [] {
    std::string b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<char>(i));
    return b;
  }();
  const Case kCases[] = {
      {"bind", reply_text(BindPairedRootResult{"f\x01", "p\u2028"}),
       R"({"root_fingerprint":"f\u0001","pairing_id":"p)"
       "\u2028"
       R"("})"},
      {"stat file",
       reply_text(FsStatResult{true, EntryKind::kFile, 12, 1700000000123.4567, "ab", c}),
       R"({"exists":true,"kind":"file","size":12,"mtime_ms":1700000000123.4568,"sha256":"ab",)" +
           conf + "}"},
      {"stat absent", reply_text(FsStatResult{false, std::nullopt, 0, 0.0, std::nullopt, c}),
       R"({"exists":false,"kind":null,"size":0,"mtime_ms":0.0,)" + conf + "}"},
      {"stat dir",
       reply_text(FsStatResult{true, EntryKind::kDir, UINT64_MAX, 1e21, std::nullopt, c}),
       R"({"exists":true,"kind":"dir","size":18446744073709551615,"mtime_ms":1e+21,)" + conf + "}"},
      {"read", reply_text(FsReadRangeResult{"00", 256, all_bytes, true, c}),
       R"({"sha256":"00","total_size":256,"bytes_base64":")" + base64_encode(all_bytes) +
           R"(","eof":true,)" + conf + "}"},
      {"read empty", reply_text(FsReadRangeResult{"", 0, "", false, c}),
       R"({"sha256":"","total_size":0,"bytes_base64":"","eof":false,)" + conf + "}"},
      {"write", reply_text(FsWriteRangeResult{"n\"s", 5, c}),
       R"({"new_sha256":"n\"s","new_size":5,)" + conf + "}"},
      {"watch", reply_text(FsWatchResult{"w\\", c}), R"({"watch_id":"w\\",)" + conf + "}"},
      {"list empty", reply_text(FsListResult{{}, {"ab12"}}),
       R"({"entries":[],"confinement":{"checked":true,"root_fingerprint":"ab12",)"
       R"("resolved_within_root":true}})"},
      {"list",
       reply_text(FsListResult{{{"a.md", EntryKind::kFile, 0, 0.0},
                                {"docs/sub", EntryKind::kDir, 4096, 1700000000123.0},
                                {"link", EntryKind::kSymlink, 7, 1700000000123.4567},
                                {"x/\"quoted\\\" \x01 caf\xc3\xa9 \xe2\x80\xa8 \xc3(",
                                 EntryKind::kFile, UINT64_MAX, 0.1},
                                {"big", EntryKind::kFile, 4194304, 1e21},
                                {"old", EntryKind::kFile, 1, 5e-324}},
                               c}),
       R"({"entries":[{"rel_path":"a.md","kind":"file","size":0,"mtime_ms":0.0},)"
       R"({"rel_path":"docs/sub","kind":"dir","size":4096,"mtime_ms":1700000000123.0},)"
       R"({"rel_path":"link","kind":"symlink","size":7,"mtime_ms":1700000000123.4568},)"
       R"({"rel_path":"x/\"quoted\\\" \u0001 caf)"
       "\xc3\xa9 \xe2\x80\xa8 \xef\xbf\xbd("
       R"(","kind":"file","size":18446744073709551615,"mtime_ms":0.1},)"
       R"({"rel_path":"big","kind":"file","size":4194304,"mtime_ms":1e+21},)"
       R"({"rel_path":"old","kind":"file","size":1,"mtime_ms":5e-324}],)" +
           conf + "}"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.got, k.want);
  }
}

} // namespace
} // namespace lm::fs
