// The shell plugins without a window: the file-system plugin's commands over its scope, the
// saved record of a window's geometry, the deep-link plugin's schemes, and a second launch
// handed over by the single-instance service.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "lm-path/held_root.h"
#include "platform/linux/url_opener.h"
#include "src/deep_link/window_deep_link_host.h"
#include "src/plugins/core_plugins.h"
#include "src/plugins/deep_link_plugin.h"
#include "src/plugins/fs_plugin.h"
#include "src/plugins/single_instance_plugin.h"
#include "src/plugins/window_state_plugin.h"
#include "tests/support/fake_shell.h"
#include "tests/support/test_support.h"

namespace lm::app {
namespace {

// Calls a plugin command as the shell would and waits for its answer: "ok <json>" or "err <json>".
std::string call(platform::ShellPlugin& plugin, std::string_view command, std::string args) {
  auto answer = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = answer->get_future();
  platform::PageCall c;
  c.command = "plugin:" + std::string(plugin.name()) + "|" + std::string(command);
  c.args_json = std::move(args);
  c.window_label = "main";
  c.reply = platform::PageReply(
      [answer](bool ok, std::string json) { answer->set_value((ok ? "ok " : "err ") + json); });
  if (!plugin.handle(command, c)) return "not handled";
  // A guard against a hang, not a speed check: the 8 MiB reads take seconds in the sanitizer build.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no answer";
  return done.get();
}

std::string q(const std::filesystem::path& p) {
  return json::quote(p.string());
}

void put_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file-system plugin over the program's folders in a fresh temporary folder.
struct FsPluginRig {
  test::TempDir tmp;
  AppFolders folders{tmp.path() / "config", tmp.path() / "data", tmp.path() / "data",
                     tmp.path() / "cache", tmp.path() / "data" / "logs"};
  TaskPool pool{2};
  test::FakeShell shell;
  SerialQueue files{pool};
  FsPlugin fs{app_capability(), files, folders};

  // Makes the data folder and starts the plugin.
  bool start() {
    std::filesystem::create_directories(folders.data);
    return static_cast<bool>(fs.initialize(shell));
  }
};

TEST(FsPlugin, CommandsReachTheAppFoldersAndTheBoundFolderOnly) {
  FsPluginRig rig;
  ASSERT_TRUE(rig.start());
  const test::TempDir& tmp = rig.tmp;
  FsPlugin& fs = rig.fs;
  const auto data = rig.folders.data;
  const std::filesystem::path docs = tmp.path() / "Documents";
  std::filesystem::create_directories(docs / "project");
  const std::string forbidden_doc =
      "err " + json::quote("forbidden path: " + (docs / "project/a.txt").string());
  struct Case {
    std::string name, command, args, want;
  };
  const std::vector<Case> kCases = {
      {"write_text", "write_text_file", R"({"path":)" + q(data / "n.txt") + R"(,"data":"hello"})",
       "ok null"},
      {"append_bytes", "write_file",
       R"({"path":)" + q(data / "n.txt") + R"(,"data":[33,10],"options":{"append":true}})",
       "ok null"},
      {"read_bytes", "read_file", R"({"path":)" + q(data / "n.txt") + "}",
       "ok [104,101,108,108,111,33,10]"},
      {"read_text", "read_text_file", R"({"path":)" + q(data / "n.txt") + "}", R"(ok "hello!\n")"},
      {"exists", "exists", R"({"path":)" + q(data / "n.txt") + "}", "ok true"},
      {"absent", "exists", R"({"path":)" + q(data / "none") + "}", "ok false"},
      {"create_new_refuses_existing", "write_text_file",
       R"({"path":)" + q(data / "n.txt") + R"(,"data":"x","options":{"createNew":true}})",
       "err " + json::quote("write_text_file " + (data / "n.txt").string() + ": File exists")},
      {"mkdir_recursive", "mkdir",
       R"({"path":)" + q(data / "a/b") + R"(,"options":{"recursive":true}})", "ok null"},
      {"rename_inside", "rename",
       R"({"oldPath":)" + q(data / "n.txt") + R"(,"newPath":)" + q(data / "a/m.txt") + "}",
       "ok null"},
      {"read_dir", "read_dir", R"({"path":)" + q(data / "a") + "}",
       R"(ok [{"isDirectory":true,"isFile":false,"isSymlink":false,"name":"b"},{"isDirectory":false,"isFile":true,"isSymlink":false,"name":"m.txt"}])"},
      {"rename_out_refused", "rename",
       R"({"oldPath":)" + q(data / "a/m.txt") + R"(,"newPath":)" + q(docs / "project/a.txt") + "}",
       forbidden_doc},
      {"documents_refused", "read_file", R"({"path":)" + q(docs / "project/a.txt") + "}",
       forbidden_doc},
      {"dotdot_refused", "exists", R"({"path":)" + q(data / "../Documents/project/a.txt") + "}",
       "err " + json::quote("forbidden path: " + (data / "../Documents/project/a.txt").string())},
      {"relative_refused", "exists", R"({"path":"data/n.txt"})",
       R"(err "forbidden path: data/n.txt")"},
      {"remove_non_empty_refused", "remove", R"({"path":)" + q(data / "a") + "}",
       "err " + json::quote("remove " + (data / "a").string() + ": Directory not empty")},
      {"remove_recursive", "remove",
       R"({"path":)" + q(data / "a") + R"(,"options":{"recursive":true}})", "ok null"},
      {"bad_bytes", "write_file", R"({"path":)" + q(data / "b") + R"(,"data":[256]})",
       "err \"invalid args `data` for command `write_file`: expected an array of bytes\""},
      {"granted_not_offered", "watch", R"({"paths":[]})",
       R"(err "plugin:fs|watch is not offered on this platform")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(fs, c.command, c.args), c.want);
  }
  EXPECT_EQ(call(fs, "no_such_command", "{}"), "not handled");

  // stat follows a final link and lstat does not; the record's keys are in byte order.
  put_file(data / "s.txt", "12345");
  std::filesystem::permissions(data / "s.txt", std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::group_read);
  std::filesystem::create_symlink("s.txt", data / "s.link");
  auto info_text = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    auto ms = [](const timespec& t) {
      return std::to_string(std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000);
    };
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return R"(ok {"atime":)" + ms(st.st_atim) + R"(,"birthtime":null,"gid":)" +
           std::to_string(st.st_gid) + R"(,"isDirectory":)" + flag(S_ISDIR(st.st_mode)) +
           R"(,"isFile":)" + flag(S_ISREG(st.st_mode)) + R"(,"isSymlink":)" +
           flag(S_ISLNK(st.st_mode)) + R"(,"mode":)" + std::to_string(st.st_mode) + R"(,"mtime":)" +
           ms(st.st_mtim) + R"(,"readonly":)" + flag((st.st_mode & S_IWUSR) == 0) + R"(,"size":)" +
           std::to_string(st.st_size) + R"(,"uid":)" + std::to_string(st.st_uid) + "}";
  };
  EXPECT_EQ(call(fs, "stat", R"({"path":)" + q(data / "s.link") + "}"), info_text(data / "s.txt"));
  EXPECT_EQ(call(fs, "lstat", R"({"path":)" + q(data / "s.link") + "}"),
            info_text(data / "s.link"));
  EXPECT_EQ(call(fs, "stat", R"({"path":)" + q(data) + "}"), info_text(data));
  put_file(data / "t.txt", "a\"b\\\n\x01\xc3\xa9");
  EXPECT_EQ(call(fs, "read_text_file", R"({"path":)" + q(data / "t.txt") + "}"),
            "ok \"a\\\"b\\\\\\n\\u0001\xc3\xa9\"");
  EXPECT_EQ(call(fs, "read_file", R"({"path":)" + q(data / "t.txt") + "}"),
            "ok [97,34,98,92,10,1,195,169]");
  put_file(data / "e.txt", "");
  EXPECT_EQ(call(fs, "read_file", R"({"path":)" + q(data / "e.txt") + "}"), "ok []");
  std::filesystem::create_directories(data / "d");
  EXPECT_EQ(call(fs, "read_dir", R"({"path":)" + q(data / "d") + "}"), "ok []");
  std::filesystem::create_symlink("nowhere", data / "d" / "x\"y");
  EXPECT_EQ(call(fs, "read_dir", R"({"path":)" + q(data / "d") + "}"),
            R"(ok [{"isDirectory":false,"isFile":false,"isSymlink":true,"name":"x\"y"}])");

  // Binding the paired folder widens the scope to it, and only to it.
  platform::FsScope& scope = fs;
  auto project = path::HeldRoot::open((docs / "project").string());
  ASSERT_TRUE(project);
  ASSERT_TRUE(scope.allow_directory((docs / "project").string(), (*project)->fd(), true));
  EXPECT_EQ(
      call(fs, "write_text_file", R"({"path":)" + q(docs / "project/a.txt") + R"(,"data":"x"})"),
      "ok null");
  EXPECT_EQ(call(fs, "exists", R"({"path":)" + q(docs / "other.txt") + "}"),
            "err " + json::quote("forbidden path: " + (docs / "other.txt").string()));
}

// A key that is absent or of the wrong shape is named with its command, and the first fault in
// the order the command meets them is the answer: the path is admitted before the data is read.
TEST(FsPlugin, ArgumentsOfTheWrongShapeNameTheirKey) {
  FsPluginRig rig;
  ASSERT_TRUE(rig.start());
  const test::TempDir& tmp = rig.tmp;
  FsPlugin& fs = rig.fs;
  const auto data = rig.folders.data;
  put_file(data / "f.txt", "12345");
  const std::string outside = q(tmp.path() / "elsewhere.txt");
  auto invalid = [](std::string_view key, std::string_view command, std::string_view cause) {
    return "err " + json::quote("invalid args `" + std::string(key) + "` for command `" +
                                std::string(command) + "`: " + std::string(cause));
  };
  struct Case {
    std::string name, command, args, want;
  };
  const std::vector<Case> kCases = {
      {"path_absent", "exists", "{}", invalid("path", "exists", "expected a path")},
      {"path_empty", "stat", R"({"path":""})", invalid("path", "stat", "expected a path")},
      {"path_number", "read_file", R"({"path":5})",
       invalid("path", "read_file", "expected a path")},
      {"path_null", "remove", R"({"path":null})", invalid("path", "remove", "expected a path")},
      {"last_repeated_key_counts", "read_text_file",
       R"({"path":5,"path":)" + q(data / "f.txt") + "}", R"(ok "12345")"},
      {"text_not_a_string", "write_text_file", R"({"path":)" + q(data / "f.txt") + R"(,"data":5})",
       invalid("data", "write_text_file", "expected a text")},
      {"bytes_absent", "write_file", R"({"path":)" + q(data / "f.txt") + "}",
       invalid("data", "write_file", "expected an array of bytes")},
      {"bytes_negative", "write_file", R"({"path":)" + q(data / "f.txt") + R"(,"data":[-1]})",
       invalid("data", "write_file", "expected an array of bytes")},
      {"bytes_text", "write_file", R"({"path":)" + q(data / "f.txt") + R"(,"data":"ab"})",
       invalid("data", "write_file", "expected an array of bytes")},
      {"path_refused_before_data_is_read", "write_file", R"({"path":)" + outside + "}",
       "err " + json::quote("forbidden path: " + (tmp.path() / "elsewhere.txt").string())},
      {"second_path_absent", "rename", R"({"oldPath":)" + q(data / "f.txt") + "}",
       invalid("newPath", "rename", "expected a path")},
      {"first_path_refused_before_the_second_is_read", "copy_file",
       R"({"fromPath":)" + outside + "}",
       "err " + json::quote("forbidden path: " + (tmp.path() / "elsewhere.txt").string())},
      {"length_negative", "truncate", R"({"path":)" + q(data / "f.txt") + R"(,"len":-1})",
       invalid("len", "truncate", "expected a length")},
      {"length_text", "truncate", R"({"path":)" + q(data / "f.txt") + R"(,"len":"3"})",
       invalid("len", "truncate", "expected a length")},
      {"length_past_a_file_offset", "truncate",
       R"({"path":)" + q(data / "f.txt") + R"(,"len":9223372036854775808})",
       invalid("len", "truncate", "expected a length")},
      {"length_fraction", "truncate", R"({"path":)" + q(data / "f.txt") + R"(,"len":1.5})",
       invalid("len", "truncate", "expected a length")},
      {"length_null_is_zero", "truncate", R"({"path":)" + q(data / "f.txt") + R"(,"len":null})",
       "ok null"},
      {"create_false_makes_nothing", "write_text_file",
       R"({"path":)" + q(data / "new.txt") + R"(,"data":"x","options":{"create":false}})",
       "err " + json::quote("write_text_file " + (data / "new.txt").string() +
                            ": No such file or directory")},
      {"create_not_a_flag_is_true", "write_text_file",
       R"({"path":)" + q(data / "new.txt") + R"(,"data":"x","options":{"create":"no"}})",
       "ok null"},
      {"arguments_not_an_object", "stat", "[1]",
       R"(err "invalid args for command `plugin:fs|stat`: expected an object")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(fs, c.command, c.args), c.want);
  }
  EXPECT_EQ(file_text(data / "f.txt"), "");
  EXPECT_EQ(file_text(data / "new.txt"), "x");
}

// Whole-file reads are capped as the paired-folder reads are: a file one byte over 8 MiB (a
// sparse one costs nothing to plant) is refused before it is read; one at the cap is served.
TEST(FsPlugin, WholeFileReadsStopAtTheReadLimit) {
  test::TempDir tmp;
  const auto base = std::filesystem::canonical(tmp.path());
  AppFolders folders{base / "config", base / "data", base / "data", base / "cache",
                     base / "data" / "logs"};
  std::filesystem::create_directories(folders.data);
  TaskPool pool(2);
  test::FakeShell shell;
  SerialQueue files(pool);
  FsPlugin fs(app_capability(), files, folders);
  ASSERT_TRUE(fs.initialize(shell));
  const auto over = folders.data / "over.bin";
  const auto at = folders.data / "at.txt";
  const auto huge = folders.data / "huge.bin";
  std::filesystem::resize_file((put_file(over, ""), over), kMaxPluginReadBytes + 1);
  put_file(at, std::string(kMaxPluginReadBytes, 'a'));
  std::filesystem::resize_file((put_file(huge, ""), huge), std::uintmax_t{1} << 40);
  for (const char* command : {"read_file", "read_text_file"}) {
    SCOPED_TRACE(command);
    for (const auto& p : {over, huge}) {
      EXPECT_EQ(call(fs, command, R"({"path":)" + q(p) + "}"),
                "err " + json::quote(std::string(command) + " " + p.string() +
                                     ": the file is larger than 8388608 bytes, the most one read "
                                     "returns (MAX_READ_BYTES)"));
    }
  }
  const std::string text = call(fs, "read_text_file", R"({"path":)" + q(at) + "}");
  EXPECT_EQ(text.size(), 3 + 2 + kMaxPluginReadBytes) << "the file at the limit is served";
  const std::string bytes = call(fs, "read_file", R"({"path":)" + q(at) + "}");
  EXPECT_TRUE(bytes.starts_with("ok [97,97,")) << bytes.substr(0, 40);
}

// A hostile page of the main window against the plugin's own checks: every attempt fails closed
// with the scope's refusal and leaves the files outside untouched; links that stay inside work.
TEST(FsPlugin, HostilePathsFailClosedAndLinksInsideKeepWorking) {
  test::TempDir tmp;
  const auto base = std::filesystem::canonical(tmp.path());
  AppFolders folders{base / "config", base / "data", base / "data", base / "cache",
                     base / "data" / "logs"};
  const auto data = folders.data;
  const auto outside = base / "outside";
  std::filesystem::create_directories(data / "sub");
  std::filesystem::create_directories(outside / "dir");
  put_file(outside / "secret", "top secret\n");
  put_file(data / "sub" / "in.txt", "inside\n");
  std::filesystem::create_symlink("/", data / "rootlink");
  std::filesystem::create_symlink(outside, data / "outlink");
  std::filesystem::create_symlink(outside / "created", data / "dangle");
  std::filesystem::create_symlink(data / "sub", data / "abs_in");
  std::filesystem::create_symlink("sub/in.txt", data / "rel_in");
  TaskPool pool(2);
  test::FakeShell shell;
  SerialQueue files(pool);
  FsPlugin fs(app_capability(), files, folders);
  ASSERT_TRUE(fs.initialize(shell));
  auto refused = [](const std::string& p) { return "err " + json::quote("forbidden path: " + p); };
  const std::string nul = std::string("/etc/passwd\0/../..", 18) + data.string() + "/x";
  const std::string nul_dir = std::string("/etc\0/../..", 11) + data.string() + "/x";
  const std::string nul_out =
      (outside / "made").string() + std::string("\0/../..", 7) + data.string() + "/x";
  const std::string via_link = data.string() + "/rootlink/../etc/passwd";
  const std::string long_path = data.string() + "/" + std::string(5000, 'a');
  struct Case {
    std::string name, command, args, want;
  };
  const std::vector<Case> kCases = {
      {"nul_read", "read_text_file", R"({"path":)" + json::quote(nul) + "}", refused(nul)},
      {"nul_read_dir", "read_dir", R"({"path":)" + json::quote(nul_dir) + "}", refused(nul_dir)},
      {"nul_write", "write_text_file", R"({"path":)" + json::quote(nul_out) + R"(,"data":"x"})",
       refused(nul_out)},
      {"nul_remove", "remove", R"({"path":)" + json::quote(nul_out) + "}", refused(nul_out)},
      {"nul_rename", "rename",
       R"({"oldPath":)" + json::quote(nul_out) + R"(,"newPath":)" + q(data / "y") + "}",
       refused(nul_out)},
      {"dotdot_after_link", "read_text_file", R"({"path":)" + json::quote(via_link) + "}",
       refused(via_link)},
      {"through_link_read", "read_file", R"({"path":)" + q(data / "outlink/secret") + "}",
       refused((data / "outlink/secret").string())},
      {"through_link_list", "read_dir", R"({"path":)" + q(data / "rootlink") + "}",
       refused((data / "rootlink").string())},
      {"through_link_stat", "stat", R"({"path":)" + q(data / "outlink/secret") + "}",
       refused((data / "outlink/secret").string())},
      {"through_link_write", "write_text_file",
       R"({"path":)" + q(data / "outlink/new") + R"(,"data":"x"})",
       refused((data / "outlink/new").string())},
      {"through_link_mkdir", "mkdir",
       R"({"path":)" + q(data / "outlink/d/e") + R"(,"options":{"recursive":true}})",
       refused((data / "outlink/d/e").string())},
      {"through_link_remove", "remove", R"({"path":)" + q(data / "outlink/secret") + "}",
       refused((data / "outlink/secret").string())},
      {"through_link_truncate", "truncate", R"({"path":)" + q(data / "outlink/secret") + "}",
       refused((data / "outlink/secret").string())},
      {"copy_out_of_link", "copy_file",
       R"({"fromPath":)" + q(data / "outlink/secret") + R"(,"toPath":)" + q(data / "stolen") + "}",
       refused((data / "outlink/secret").string())},
      {"rename_into_link", "rename",
       R"({"oldPath":)" + q(data / "sub/in.txt") + R"(,"newPath":)" + q(data / "outlink/moved") +
           "}",
       refused((data / "outlink/moved").string())},
      {"dangling_write", "write_text_file", R"({"path":)" + q(data / "dangle") + R"(,"data":"x"})",
       refused((data / "dangle").string())},
      {"dangling_write_bytes", "write_file", R"({"path":)" + q(data / "dangle") + R"(,"data":[1]})",
       refused((data / "dangle").string())},
      {"dangling_copy_target", "copy_file",
       R"({"fromPath":)" + q(data / "sub/in.txt") + R"(,"toPath":)" + q(data / "dangle") + "}",
       refused((data / "dangle").string())},
      {"over_long", "read_file", R"({"path":)" + json::quote(long_path) + "}",
       R"(err "forbidden path: longer than 4096 bytes")"},
      // Links inside the folder that point inside it: followed for content, kept for the entry.
      {"absolute_link_in_read", "read_text_file", R"({"path":)" + q(data / "abs_in/in.txt") + "}",
       R"(ok "inside\n")"},
      {"relative_link_in_read", "read_text_file", R"({"path":)" + q(data / "rel_in") + "}",
       R"(ok "inside\n")"},
      {"link_in_write", "write_text_file",
       R"({"path":)" + q(data / "abs_in/new.txt") + R"(,"data":"n"})", "ok null"},
      {"link_in_write_through", "write_text_file",
       R"({"path":)" + q(data / "rel_in") + R"(,"data":"changed\n","options":{"append":false}})",
       "ok null"},
      {"copy_inside", "copy_file",
       R"({"fromPath":)" + q(data / "abs_in/in.txt") + R"(,"toPath":)" + q(data / "copy.txt") + "}",
       "ok null"},
      {"absent_below_absent", "exists", R"({"path":)" + q(data / "no/such/file") + "}", "ok false"},
      {"absent_below_file", "exists", R"({"path":)" + q(data / "sub/in.txt/x") + "}", "ok false"},
      {"entry_of_dangling_link", "exists", R"({"path":)" + q(data / "dangle") + "}", "ok true"},
      {"remove_link_to_outside", "remove",
       R"({"path":)" + q(data / "outlink") + R"(,"options":{"recursive":true}})", "ok null"},
      {"remove_dangling_link", "remove", R"({"path":)" + q(data / "dangle") + "}", "ok null"},
      {"new_app_folder", "mkdir",
       R"({"path":)" + q(folders.cache / "a/b") + R"(,"options":{"recursive":true}})", "ok null"},
      {"missing_app_folder_read", "read_file", R"({"path":)" + q(folders.config / "x.json") + "}",
       "err " + json::quote("read_file " + (folders.config / "x.json").string() +
                            ": No such file or directory")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(fs, c.command, c.args), c.want);
  }
  // Nothing outside was read into the folder, made, changed or removed.
  EXPECT_EQ(file_text(outside / "secret"), "top secret\n");
  EXPECT_FALSE(std::filesystem::exists(outside / "created"));
  EXPECT_FALSE(std::filesystem::exists(outside / "made"));
  EXPECT_FALSE(std::filesystem::exists(outside / "new"));
  EXPECT_FALSE(std::filesystem::exists(outside / "d"));
  EXPECT_FALSE(std::filesystem::exists(outside / "moved"));
  EXPECT_FALSE(std::filesystem::exists(data / "stolen"));
  EXPECT_TRUE(std::filesystem::is_directory(outside / "dir"));
  // The links inside led where they point, and removing a link removed the link alone.
  EXPECT_EQ(file_text(data / "sub" / "new.txt"), "n");
  EXPECT_EQ(file_text(data / "sub" / "in.txt"), "changed\n");
  EXPECT_EQ(file_text(data / "copy.txt"), "changed\n");
  EXPECT_TRUE(std::filesystem::is_symlink(data / "rel_in"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data / "outlink")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data / "dangle")));
  EXPECT_TRUE(std::filesystem::is_directory(folders.cache / "a" / "b"));

  // The bound paired folder holds the same way.
  const auto bound = base / "project";
  std::filesystem::create_directories(bound);
  std::filesystem::create_symlink("/", bound / "rootlink");
  platform::FsScope& widen = fs;
  auto held = path::HeldRoot::open(bound.string());
  ASSERT_TRUE(held);
  ASSERT_TRUE(widen.allow_directory(bound.string(), (*held)->fd(), true));
  const std::string bound_escape = (bound / "rootlink").string() + "/../etc/passwd";
  EXPECT_EQ(call(fs, "read_text_file", R"({"path":)" + json::quote(bound_escape) + "}"),
            refused(bound_escape));
  EXPECT_EQ(call(fs, "read_dir", R"({"path":)" + q(bound / "rootlink/etc") + "}"),
            refused((bound / "rootlink/etc").string()));
  EXPECT_EQ(call(fs, "write_text_file", R"({"path":)" + q(bound / "a.txt") + R"(,"data":"ok"})"),
            "ok null");
}

// The system handler never sees what the opener refuses, whoever calls it.
TEST(LinuxUrlOpener, HandsOnlyVettedAddressesToTheHandler) {
  test::TempDir tmp;
  const auto got = tmp.path() / "got";
  // The handler writes the one argument it was given.
  platform::LinuxUrlOpener opener({{"/bin/sh", "-c", "printf %s \"$1\" > \"$0\"", got.string()}},
                                  std::chrono::seconds(10));
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> kCases = {
      {"mailto:x?attach=~/.ssh/id_rsa",
       "Not allowed to open url: a mailto address may not attach files"},
      {"https://app.loamstead.app/\n--new-window",
       "Not allowed to open url: it holds a control character or a blank"},
      {"https://app.loamstead.app/a b",
       "Not allowed to open url: it holds a control character or a blank"},
      {"https://app.loamstead.app/" + std::string(70000, 'a'),
       "Not allowed to open url: longer than 65536 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto r = opener.open_url(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(got));
  ASSERT_TRUE(opener.open_url("mailto:someone@example.com?subject=Hi"));
  EXPECT_EQ(file_text(got), "mailto:someone@example.com?subject=Hi");
}

TEST(WindowStatePlugin, TheSavedRecordKeepsTheNormalPlaceWhileMaximised) {
  using platform::WindowGeometry;
  const WindowGeometry normal{100, 80, 1000, 700, false, false, true, true};
  WindowState first = record_geometry(std::nullopt, normal);
  EXPECT_EQ(first, (WindowState{1000, 700, 100, 80, 100, 80, false, true, true, false}));
  WindowState maximised = record_geometry(first, {0, 0, 1920, 1080, true, false, true, true});
  EXPECT_EQ(maximised, (WindowState{1000, 700, 0, 0, 100, 80, true, true, true, false}))
      << "size and prev position stay those of the normal window";
  WindowState hidden = record_geometry(first, {120, 90, 1000, 700, false, false, false, false});
  EXPECT_EQ(hidden, (WindowState{1000, 700, 120, 90, 120, 90, false, false, false, false}));
}

TEST(WindowStatePlugin, WhereThePlaceIsUnknownTheSavedOneStays) {
  using platform::WindowGeometry;
  WindowState saved{1000, 700, 40, 50, 40, 50, false, true, true, false};
  WindowGeometry wayland{26, 23, 1100, 720, false, false, true, true, false};
  EXPECT_EQ(record_geometry(saved, wayland),
            (WindowState{1100, 700 + 20, 40, 50, 40, 50, false, true, true, false}));
  WindowGeometry maximised = wayland;
  maximised.maximized = true;
  EXPECT_EQ(record_geometry(saved, maximised),
            (WindowState{1000, 700, 40, 50, 40, 50, true, true, true, false}));
}

// The plugin over a fake shell whose timers run when the test says so.
class WindowStateRig : public ::testing::Test {
protected:
  void SetUp() override {
    shell.host.open.insert("main");
    shell.host.monitor_areas = {{0, 0, 1920, 1080, 0, 0, 1920, 1080}};
  }
  void start(std::optional<WindowState> saved = std::nullopt) {
    if (saved) {
      ASSERT_TRUE(save_window_states(tmp.path(), {{"main", *saved}}));
    }
    plugin = std::make_unique<WindowStatePlugin>(tmp.path(), std::chrono::milliseconds(200),
                                                 std::chrono::milliseconds(20));
    ASSERT_TRUE(plugin->initialize(shell));
    shell.host.shown["main"] = {320, 140, 1280, 800, false, false, true, true};
    shell.created("main");
  }
  // The window now shows `g`; the shell raises `kinds` for it, in order.
  void show(const platform::WindowGeometry& g, std::vector<platform::WindowEventKind> kinds) {
    shell.host.shown["main"] = g;
    for (auto kind : kinds) shell.raise("main", kind);
  }
  WindowState on_file() {
    auto states = load_window_states(tmp.path());
    EXPECT_TRUE(states);
    if (!states || states->count("main") == 0) return {};
    return states->at("main");
  }

  test::TempDir tmp;
  test::FakeShell shell;
  std::unique_ptr<WindowStatePlugin> plugin;
};

using Kind = platform::WindowEventKind;

// The last change of a burst is written when the hold-back is over, with no later event; and a
// window manager that reports the new size before the maximised state does not get the maximised
// size recorded as the normal one.
TEST_F(WindowStateRig, TheLastChangeOfABurstIsWrittenAndAMaximiseIsNotTakenForANormalSize) {
  start();
  show({100, 80, 1000, 700, false, false, true, true}, {Kind::kResized, Kind::kMoved});
  EXPECT_GT(shell.run_timers(), 0);
  EXPECT_EQ(on_file(), (WindowState{1000, 700, 100, 80, 100, 80, false, true, true, false}));

  // Maximise: the new size first, the state a moment later, as window managers send them.
  show({0, 19, 1920, 1061, false, false, true, true}, {Kind::kResized, Kind::kMoved});
  show({0, 19, 1920, 1061, true, false, true, true}, {Kind::kStateChanged});
  shell.run_timers();
  EXPECT_EQ(on_file(), (WindowState{1000, 700, 0, 19, 100, 80, true, true, true, false}))
      << "written within the hold-back's end, with the normal size kept";

  // Un-maximise: the size comes back, and the file follows without another event.
  show({100, 80, 1000, 700, true, false, true, true}, {Kind::kResized});
  show({100, 80, 1000, 700, false, false, true, true}, {Kind::kStateChanged});
  shell.run_timers();
  EXPECT_EQ(on_file(), (WindowState{1000, 700, 100, 80, 100, 80, false, true, true, false}));
  EXPECT_TRUE(shell.timers.empty());
}

// Restored from the file, what the window first shows is the window manager's doing (fitted,
// clamped, maximised on its own); the user's saved geometry stays until the user changes it.
TEST_F(WindowStateRig, WhatTheWindowManagerForcesDoesNotReplaceTheSavedGeometry) {
  shell.host.monitor_areas = {{0, 0, 960, 540, 0, 0, 960, 521}}; // 1920 x 1080 at scale 2
  const WindowState saved{1000, 700, 460, 190, 460, 190, false, true, true, false};
  start(saved);
  ASSERT_EQ(shell.host.applied.size(), 1u);
  EXPECT_EQ(shell.host.applied[0].first.width, 824u) << "fitted to the monitor";
  EXPECT_EQ(shell.host.applied[0].first.height, 407u);
  // The window manager maximises it on its own.
  show({0, 0, 960, 521, true, false, true, true},
       {Kind::kResized, Kind::kMoved, Kind::kStateChanged});
  shell.run_timers();
  shell.raise("main", Kind::kCloseRequested);
  EXPECT_EQ(on_file(), saved) << "neither the forced size, place nor maximised flag was saved";

  // The user un-maximises and resizes: that is recorded.
  show({10, 20, 900, 480, false, false, true, true},
       {Kind::kStateChanged, Kind::kResized, Kind::kMoved});
  shell.run_timers();
  EXPECT_EQ(on_file(), (WindowState{900, 480, 10, 20, 10, 20, false, true, true, false}));
}

TEST_F(WindowStateRig, AWaylandCloseKeepsTheSavedPlaceAndAFirstOneWritesTheCentredDefault) {
  const WindowState saved{1000, 700, 40, 50, 40, 50, false, true, true, false};
  start(saved);
  show({26, 23, 1000, 700, false, false, true, true, false}, {Kind::kResized, Kind::kMoved});
  shell.run_timers();
  show({26, 23, 1200, 700, false, false, true, true, false}, {Kind::kResized});
  shell.run_timers();
  shell.raise("main", Kind::kCloseRequested);
  EXPECT_EQ(on_file(), (WindowState{1200, 700, 40, 50, 40, 50, false, true, true, false}));

  std::filesystem::remove(tmp.path() / kWindowStateFileName);
  test::FakeShell fresh;
  fresh.host.open.insert("main");
  fresh.host.monitor_areas = {{0, 0, 1920, 1080, 0, 0, 1920, 1080}};
  WindowStatePlugin first(tmp.path(), std::chrono::milliseconds(200),
                          std::chrono::milliseconds(20));
  ASSERT_TRUE(first.initialize(fresh));
  fresh.host.shown["main"] = {26, 23, 1280, 800, false, false, true, true, false};
  fresh.raise("main", Kind::kCloseRequested);
  EXPECT_EQ(on_file(), (WindowState{1280, 800, 320, 140, 320, 140, false, true, true, false}));
}

// A configuration folder that cannot be made fails every save of the run: one line says so, and
// it names the folder; once saving works again, a new failure is told again.
TEST(WindowStatePlugin, AFolderThatCannotBeWrittenIsReportedOnceWithItsName) {
  test::TempDir tmp;
  { std::ofstream(tmp.path() / "config") << "a file where the folder should be"; }
  const std::filesystem::path dir = tmp.path() / "config" / "org.loamstead.app";
  test::FakeShell shell;
  shell.host.open.insert("main");
  shell.host.monitor_areas = {{0, 0, 1920, 1080, 0, 0, 1920, 1080}};
  test::CapturingSink sink;
  WindowStatePlugin plugin(dir, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  ASSERT_TRUE(plugin.initialize(shell));
  shell.host.shown["main"] = {320, 140, 1280, 800, false, false, true, true};
  shell.created("main");
  auto not_saved = [&] {
    std::vector<log::Event> out;
    for (const auto& e : sink.events())
      if (e.field("message") == "window state not saved") out.push_back(e);
    return out;
  };
  // A short run: a move, then the close and the window's end, each of which saves.
  shell.host.shown["main"] = {100, 80, 1000, 700, false, false, true, true};
  shell.raise("main", platform::WindowEventKind::kMoved);
  shell.run_timers();
  shell.raise("main", platform::WindowEventKind::kCloseRequested);
  shell.raise("main", platform::WindowEventKind::kDestroyed);
  auto lines = not_saved();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("folder"), dir.string());
  // The error names what is in the way: the file where a folder had to be made.
  EXPECT_EQ(lines[0].field("error"), "window state: create folder: " +
                                         (tmp.path() / "config").string() + ": Not a directory");

  // The folder can be made now: the next save works, and a later failure is told again.
  std::filesystem::remove(tmp.path() / "config");
  shell.host.shown["main"] = {110, 80, 1000, 700, false, false, true, true};
  shell.raise("main", platform::WindowEventKind::kCloseRequested);
  EXPECT_EQ(load_window_states(dir)->at("main").x, 110);
  std::filesystem::remove_all(tmp.path() / "config");
  { std::ofstream(tmp.path() / "config") << "again"; }
  shell.host.shown["main"] = {120, 80, 1000, 700, false, false, true, true};
  shell.raise("main", platform::WindowEventKind::kCloseRequested);
  shell.raise("main", platform::WindowEventKind::kDestroyed);
  EXPECT_EQ(not_saved().size(), 2u);
}

TEST(DeepLinkPlugin, TheConfiguredSchemesPickTheLinksOfTheArguments) {
  auto settings =
      json::parse_strict(R"({"desktop":{"schemes":["Loamstead","bad scheme"]},"mobile":[]})");
  ASSERT_TRUE(settings);
  std::vector<std::string> schemes = desktop_schemes(*settings);
  EXPECT_EQ(schemes, std::vector<std::string>{"loamstead"});
  EXPECT_EQ(links_of_schemes({"--flag", "LOAMSTEAD://nav/x?t=1", "https://example.com/",
                              "loamstead:open", "nav"},
                             schemes),
            (std::vector<std::string>{"loamstead://nav/x?t=1", "loamstead:open"}));
  EXPECT_TRUE(desktop_schemes(json::Value::object()).empty());
}

// The page's answers of the deep-link plugin: the first start's links, then the links a later
// open delivered, as JSON arrays of texts; null before any link.
TEST(DeepLinkPlugin, AnswersAndEventsCarryTheLinksAsJsonTexts) {
  test::FakeShell shell;
  auto settings = json::parse_strict(R"({"desktop":{"schemes":["loamstead"]}})");
  ASSERT_TRUE(settings);
  shell.edit_context().config.plugins.emplace("deep-link", *settings);
  DeepLinkPlugin none({"/usr/bin/loamstead", "https://example.com/"});
  ASSERT_TRUE(none.initialize(shell));
  EXPECT_EQ(call(none, "get_current", "{}"), "ok null");

  DeepLinkPlugin plugin({"/usr/bin/loamstead", "loamstead://nav/a?q=\"x\"", "loamstead:open"});
  ASSERT_TRUE(plugin.initialize(shell));
  EXPECT_EQ(call(plugin, "get_current", "{}"),
            R"(ok ["loamstead://nav/a?q=\"x\"","loamstead:open"])");
  plugin.open_urls({"https://example.com/", "LOAMSTEAD://rdp/\\"});
  EXPECT_EQ(call(plugin, "get_current", "{}"), R"(ok ["loamstead://rdp/\\"])");
  EXPECT_EQ(shell.host.emitted, (std::vector<std::pair<std::string, std::string>>{
                                    {std::string(kOpenUrlEvent), R"(["loamstead://rdp/\\"])"}}));
}

// Page emits of the shell's own event names are refused (emit and emit_to alike); every other
// valid name reaches the pages, the near misses included (listeners match names byte for byte).
TEST(EventPlugin, APageCannotEmitTheShellsOwnEvents) {
  test::FakeShell shell;
  EventPlugin events;
  ASSERT_TRUE(events.initialize(shell));
  struct Case {
    std::string_view name;
    bool refused;
  };
  const Case kCases[] = {
      {"deep-link://new-url", true},  {"deep-link://", true},
      {"deep-link://other", true},    {"deep-link://new-url/x", true},
      {"deep-link-received", true},   {"Deep-Link://new-url", false},
      {"deep-link:/new-url", false},  {"deep-link", false},
      {"deep-link-received2", false}, {"my-deep-link://new-url", false},
      {"app:ready", false},
  };
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const std::string refusal =
        "err " + json::quote("event " + name + " belongs to the shell; a page cannot emit it");
    EXPECT_EQ(call(events, "emit", R"({"event":)" + json::quote(name) + R"(,"payload":["x"]})"),
              c.refused ? refusal : "ok null");
    EXPECT_EQ(call(events, "emit_to",
                   R"({"target":"main","event":)" + json::quote(name) + R"(,"payload":1})"),
              c.refused ? refusal : "ok null");
    if (!c.refused) want.emplace_back(name, R"(["x"])");
  }
  EXPECT_EQ(shell.host.emitted, want);
  EXPECT_EQ(call(events, "listen", R"({"event":"deep-link-received","handler":7})"), "ok 1")
      << "the shell's events can still be listened to";
}

// The event commands name the key that is absent or of the wrong shape.
TEST(EventPlugin, ArgumentsOfTheWrongShapeNameTheirKey) {
  test::FakeShell shell;
  EventPlugin events;
  ASSERT_TRUE(events.initialize(shell));
  auto invalid = [](std::string_view key, std::string_view command, std::string_view cause) {
    return "err " +
           json::quote("invalid args `" + std::string(key) + "` for command `plugin:event|" +
                       std::string(command) + "`: " + std::string(cause));
  };
  struct Case {
    std::string_view command, args;
    std::string want;
  };
  const Case kCases[] = {
      {"listen", R"({"handler":7})", invalid("event", "listen", "expected a text")},
      {"listen", R"({"event":"a"})", invalid("handler", "listen", "expected a number")},
      {"listen", R"({"event":"a","handler":-7})",
       invalid("handler", "listen", "expected a number")},
      {"listen", R"({"event":"a","handler":7.5})",
       invalid("handler", "listen", "expected a number")},
      {"listen", R"({"event":"a","handler":"7"})",
       invalid("handler", "listen", "expected a number")},
      {"unlisten", "{}", invalid("eventId", "unlisten", "expected a number")},
      {"unlisten", R"({"eventId":null})", invalid("eventId", "unlisten", "expected a number")},
      {"unlisten", R"({"eventId":99})", "ok null"},
      {"emit", R"({"event":5})", invalid("event", "emit", "expected a text")},
      {"emit_to", R"({"event":"a"})", invalid("target", "emit_to", "expected a label")},
      {"emit_to", R"({"event":"a","target":null})",
       invalid("target", "emit_to", "expected a label")},
      {"emit_to", R"({"event":"a","target":{"kind":"Window"}})",
       invalid("target", "emit_to", "expected a label")},
      {"emit_to", R"({"event":"a","target":{"kind":"Window","label":"main"}})", "ok null"},
      {"emit_to", R"({"event":"a","target":"main"})", "ok null"},
      {"listen", R"({"event":"a","handler":7,"handler":8})", "ok 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    EXPECT_EQ(call(events, c.command, std::string(c.args)), c.want);
  }
}

// A single-instance service that records the claim and lets the test play a later launch.
class FakeInstance final : public platform::SingleInstance {
public:
  Result<platform::InstanceRole> claim(const std::string& app_id,
                                       const std::vector<std::string>& args, const std::string&,
                                       platform::SecondLaunchHandlers h) override {
    claimed = app_id;
    claimed_args = args;
    handlers = std::move(h);
    return role;
  }
  platform::InstanceRole role = platform::InstanceRole::kPrimary;
  std::string claimed;
  std::vector<std::string> claimed_args;
  platform::SecondLaunchHandlers handlers;
};

TEST(SingleInstancePlugin, ALaterLaunchReachesTheSecondLaunchHandlerAndAForwardedOneEnds) {
  test::FakeShell shell;
  shell.host.open.insert("main");
  FakeInstance service;
  bool ended = false;
  SingleInstancePlugin plugin(
      &service, {"/usr/bin/loamstead"}, "/home",
      [](platform::Shell& s, std::vector<std::string> args, std::string cwd,
         std::string activation) {
        WindowDeepLinkHost host(s.windows(), s.events(), std::move(activation));
        on_second_instance(host, args, cwd);
      },
      [&] { ended = true; });
  ASSERT_TRUE(plugin.initialize(shell));
  EXPECT_FALSE(ended);
  ASSERT_TRUE(service.handlers.second_launch);
  service.handlers.second_launch({"/usr/bin/loamstead", "--x", "loamstead://open/x"}, "/tmp",
                                 "launcher-1_TIME42");
  EXPECT_EQ(shell.host.emitted, (std::vector<std::pair<std::string, std::string>>{
                                    {"deep-link-received", R"(["loamstead://open/x"])"}}));
  EXPECT_EQ(shell.host.focused,
            (std::vector<std::pair<std::string, std::string>>{{"main", "launcher-1_TIME42"}}))
      << "the focus request carries the launch's startup id";
  // A launch without route links asks for nothing, but its launcher still hears it is done.
  service.handlers.second_launch({"/usr/bin/loamstead"}, "/tmp", "launcher-2_TIME43");
  EXPECT_EQ(shell.host.focused.size(), 1u);
  EXPECT_EQ(shell.host.completed_launches,
            (std::vector<std::string>{"launcher-1_TIME42", "launcher-2_TIME43"}));

  FakeInstance forwarding;
  forwarding.role = platform::InstanceRole::kForwarded;
  SingleInstancePlugin second(&forwarding, {"/usr/bin/loamstead", "loamstead://nav/a"}, "/",
                              nullptr, [&] { ended = true; });
  ASSERT_TRUE(second.initialize(shell));
  EXPECT_TRUE(ended);
  EXPECT_EQ(forwarding.claimed_args,
            (std::vector<std::string>{"/usr/bin/loamstead", "loamstead://nav/a"}));
}

} // namespace
} // namespace lm::app
