#include <set>

#include <gtest/gtest.h>

#include "src/capability/capability.h"
#include "src/capability/fs_path_scope.h"
#include "src/capability/glob.h"
#include "tests/support/test_support.h"

namespace lm::app {
namespace {

OpenerHosts test_hosts() {
  return {"app.loamstead.app", "app.dev.loamstead.app", "app.staging.loamstead.app",
          "app.preprod.loamstead.app", "accounts.google.com"};
}

TEST(Capability, GrantsExactly116KeysOfThirteenPluginsToMainOnly) {
  ResolvedCapability cap = build_capability(test_hosts());
  EXPECT_EQ(cap.allowed.size(), 116u);
  EXPECT_TRUE(cap.denied.empty());
  EXPECT_FALSE(cap.app_command_check);
  std::set<std::string> plugins;
  for (const auto& [key, entries] : cap.allowed) {
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    plugins.insert(key.substr(7, key.find('|') - 7));
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webview_patterns.empty());
    EXPECT_EQ(entries[0].origin, OriginKind::kLocal);
    EXPECT_EQ(entries[0].scope.has_value(), key == "plugin:opener|open_url") << key;
  }
  EXPECT_EQ(plugins.size(), 13u);
  // Byte order puts "window-state|" before "window|".
  auto ws = cap.allowed.find("plugin:window-state|filename");
  auto w = cap.allowed.find("plugin:window|available_monitors");
  ASSERT_NE(ws, cap.allowed.end());
  ASSERT_NE(w, cap.allowed.end());
  EXPECT_LT(std::distance(cap.allowed.begin(), ws), std::distance(cap.allowed.begin(), w));
  ASSERT_EQ(cap.global_scopes.at("fs").allow.size(), 20u);
  EXPECT_EQ(cap.global_scopes.at("fs").allow[0].dump(), R"({"path":"$APPCONFIG"})");
  EXPECT_EQ(cap.global_scopes.at("fs").allow[10].dump(), R"({"path":"$APPCONFIG"})");
  const auto& opener = cap.command_scopes.at(1).allow;
  ASSERT_EQ(opener.size(), 6u);
  EXPECT_EQ(opener[0].dump(), R"({"url":"https://app.loamstead.app/*"})");
  EXPECT_EQ(opener[4].dump(), R"({"url":"https://accounts.google.com/*"})");
  EXPECT_EQ(opener[5].dump(), R"({"url":"mailto:*"})");
}

TEST(Capability, AdmissionByKeyWindowAndOrigin) {
  ResolvedCapability cap = build_capability(test_hosts());
  struct Case {
    std::string_view name, key, window;
    bool local;
    bool admitted;
  };
  const Case kCases[] = {
      {"title_from_main", "plugin:window|title", "main", true, true},
      {"set_title_refused", "plugin:window|set_title", "main", true, false},
      {"close_refused", "plugin:window|close", "main", true, false},
      {"devtools_refused", "plugin:webview|internal_toggle_devtools", "main", true, false},
      {"open_path_refused", "plugin:opener|open_path", "main", true, false},
      {"reveal_refused", "plugin:opener|reveal_item_in_dir", "main", true, false},
      {"hoist_window_refused", "plugin:window|title", "hoist-abc", true, false},
      {"main_prefix_refused", "plugin:window|title", "main2", true, false},
      {"remote_page_refused", "plugin:window|title", "main", false, false},
      {"fs_read_from_main", "plugin:fs|read_file", "main", true, true},
      {"deep_link_current", "plugin:deep-link|get_current", "main", true, true},
      {"case_differs", "plugin:Window|title", "main", true, false},
      {"own_command_is_not_a_key", "fs_stat", "main", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = admit_plugin_call(cap, c.key, {c.window, "", c.local});
    EXPECT_EQ(r.has_value(), c.admitted);
    if (!r) {
      EXPECT_EQ(r.error().message, "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

TEST(Capability, OpenerScope) {
  ResolvedCapability cap = build_capability(test_hosts());
  auto entry = admit_plugin_call(cap, "plugin:opener|open_url", {"main", "", true});
  ASSERT_TRUE(entry);
  struct Case {
    std::string_view url;
    bool admitted;
  };
  const Case kCases[] = {
      {"https://app.loamstead.app/settings/profile?x=1", true},
      {"https://app.loamstead.app/", true},
      {"https://accounts.google.com/o/oauth2/auth?client_id=x", true},
      {"mailto:someone@example.com", true},
      {"http://app.loamstead.app/settings", false},
      {"https://api.loamstead.app/v1/rdp/devices", false},
      {"https://app.loamstead.app.evil.example/", false},
      {"https://app.loamstead.app", false},
      {"tel:+15550100", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto r = check_open_url(cap, **entry, c.url, std::nullopt);
    EXPECT_EQ(r.has_value(), c.admitted);
  }
  EXPECT_EQ(check_open_url(cap, **entry, "tel:1", "dialer").error().message,
            "Not allowed to open url tel:1 with dialer");
  EXPECT_EQ(check_open_url(cap, **entry, "mailto:x?attach=/etc/passwd", "mailer").error().message,
            "Not allowed to open url: a mailto address may not attach files");
  EXPECT_EQ(check_open_url(cap, **entry, "tel:1", std::nullopt).error().message,
            "Not allowed to open url tel:1");
}

// Addresses inside the scope's patterns that no system handler may see.
TEST(Capability, OpenerRefusesControlCharactersBlanksAttachmentsAndOverlongAddresses) {
  ResolvedCapability cap = build_capability(test_hosts());
  auto entry = admit_plugin_call(cap, "plugin:opener|open_url", {"main", "", true});
  ASSERT_TRUE(entry);
  const std::string kBlank = "Not allowed to open url: it holds a control character or a blank";
  const std::string kAttach = "Not allowed to open url: a mailto address may not attach files";
  struct Case {
    std::string url;
    std::string want; // "" when admitted
  };
  const std::vector<Case> kCases = {
      {"mailto:x?attach=~/.ssh/id_rsa", kAttach},
      {"mailto:x?subject=hi&attachment=/etc/passwd", kAttach},
      {"mailto:x?ATTACH=/etc/passwd", kAttach},
      {"mailto:x?%61ttach=/etc/passwd", kAttach},
      {"mailto:x?body=a;attach=/etc/passwd", kAttach},
      {"mailto:x?subject=attach%20the%20report&body=attach=me", ""},
      {"mailto:someone@example.com?subject=Hello&cc=b@example.com", ""},
      {"mailto:x\n--attach=/etc/passwd", kBlank},
      {"https://app.loamstead.app/a\nb", kBlank},
      {"https://app.loamstead.app/a\rb", kBlank},
      {"https://app.loamstead.app/a\tb", kBlank},
      {"https://app.loamstead.app/a b", kBlank},
      {std::string("https://app.loamstead.app/a\0b", 29), kBlank},
      {"https://app.loamstead.app/a\x7f", kBlank},
      {"https://app.loamstead.app/a\xC2\x85", kBlank},     // NEL, a C1 control
      {"https://app.loamstead.app/a\xE2\x80\xA8", kBlank}, // line separator
      {"https://app.loamstead.app/a\xC2\xA0", kBlank},     // no-break space
      {"https://app.loamstead.app/a\xFF", "Not allowed to open url: not valid UTF-8"},
      {"https://app.loamstead.app/" + std::string(65536, 'a'),
       "Not allowed to open url: longer than 65536 bytes"},
      {"https://app.loamstead.app/" + std::string(65536 - 26, 'a'), ""},
      {"https://app.loamstead.app/caf%C3%A9?q=1#top", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    auto r = check_open_url(cap, **entry, c.url, std::nullopt);
    EXPECT_EQ(r ? std::string() : r.error().message, c.want);
  }
}

TEST(Glob, PatternsForLabelsUrlsAndPaths) {
  struct Case {
    std::string_view pattern, text;
    bool literal_separator, want;
  };
  const Case kCases[] = {
      {"main", "main", false, true},
      {"main", "mainx", false, false},
      {"hoist-*", "hoist-1", false, true},
      {"a/*", "a/b/c", false, true},
      {"a/*", "a/b/c", true, false},
      {"a/**", "a/b/c", true, true},
      {"a/**/c", "a/c", true, true},
      {"a/**/c", "a/x/y/c", true, true},
      {"a/**/c", "a/xc", true, false},
      {"?", "/", true, false},
      {"[a-c]x", "bx", false, true},
      {"[!a-c]x", "bx", false, false},
      {"\\*", "*", false, true},
      {"\\*", "a", false, false},
      {"[", "[", false, true},
      {"*.txt", "dir/a.txt", true, false},
      {"**", "", false, true},
      {"a/**/b/**/c", "a/b/c", true, true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true, true},
      {"a/**/b/**/c", "a/x/c", true, false},
      {"a/**/c", "a/x/c/d", true, false},
      {"a/**/c", "a//c", true, true},
      {"**/x", "x", true, true},
      {"**/x", "a/b/x", true, true},
      {"**/x", "a/bx", true, false},
      {"*a*b", "xaxb", true, true},
      {"*a*b", "xa/xb", true, false},
      {"*a*b", "xa/xb", false, true},
      {"a**", "a/b", true, true},
      {"a**b", "a/x/b", true, true},
      {"**.txt", "d/e.txt", true, true},
      {"a?c", "abc", true, true},
      {"a?c", "ac", true, false},
      {"[]]", "]", false, true},
      {"[a\\-z]", "-", false, true},
      {"[^a]", "/", true, false},
      {"x\\", "x\\", false, true},
      {"", "", false, true},
      {"", "a", false, false},
      {"***", "a/b", true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(glob_match(c.pattern, c.text, {c.literal_separator}), c.want);
  }
  // Long texts and many stars: the answer stays right (bench/glob_bench.cc measures the memory).
  const std::string long_text = "https://app.loamstead.app/" + std::string(1 << 20, 'a');
  EXPECT_TRUE(glob_match("https://app.loamstead.app/*", long_text));
  EXPECT_FALSE(glob_match("https://app.loamstead.app/*b", long_text));
  EXPECT_TRUE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", long_text));
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", long_text));
  EXPECT_TRUE(glob_match(glob_escape("/tmp/we[ir]d*dir"), "/tmp/we[ir]d*dir"));
  EXPECT_FALSE(glob_match(glob_escape("/tmp/we[ir]d*dir"), "/tmp/weid-xdir"));
}

TEST(FsPathScope, AppFoldersAdmittedOthersRefusedUntilBound) {
  test::TempDir tmp;
  AppFolders folders{tmp.path() / "config", tmp.path() / "data", tmp.path() / "data",
                     tmp.path() / "cache", tmp.path() / "data" / "logs"};
  std::filesystem::create_directories(folders.data / "sub");
  std::filesystem::create_directories(tmp.path() / "docs" / "project");
  std::filesystem::create_symlink(tmp.path() / "docs", folders.data / "escape");
  ResolvedCapability cap = build_capability(test_hosts());
  FsPathScope scope(cap, folders);
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    bool admitted;
  };
  const Case kCases[] = {
      {"data_itself", folders.data, true},
      {"file_below_data", folders.data / "sub" / "notes.txt", true},
      {"not_yet_existing", folders.cache / "a" / "b.bin", true},
      {"config", folders.config / "settings.json", true},
      {"documents", tmp.path() / "docs" / "project" / "a.txt", false},
      {"dotdot_escape", folders.data / ".." / "docs" / "a.txt", false},
      {"link_escape", folders.data / "escape" / "project" / "a.txt", false},
      {"sibling_prefix", tmp.path() / "database" / "x", false},
      {"relative", "data/x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = scope.check(c.path);
    EXPECT_EQ(r.has_value(), c.admitted);
    if (!r) {
      EXPECT_EQ(r.error().message, "forbidden path: " + c.path.string());
    }
  }
  scope.allow_directory(tmp.path() / "docs" / "project", true);
  EXPECT_TRUE(scope.check(tmp.path() / "docs" / "project" / "deep" / "a.txt"));
  EXPECT_FALSE(scope.check(tmp.path() / "docs" / "other.txt"));
}

TEST(FsPathScope, PathTextIsNormalisedOrRefusedBeforeAnyMatching) {
  struct Case {
    std::string path;
    std::string want; // the normalised text, or the refusal
  };
  const std::string kNul("/etc/passwd\0/../../data/x", 25);
  const std::vector<Case> kCases = {
      {"/a/b", "/a/b"},
      {"/a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/a/.b/..c/c..", "/a/.b/..c/c.."},
      {kNul, "forbidden path: " + kNul},
      {std::string("/a/b\0", 5), "forbidden path: " + std::string("/a/b\0", 5)},
      {"/a/../b", "forbidden path: /a/../b"},
      {"/a/b/..", "forbidden path: /a/b/.."},
      {"a/b", "forbidden path: a/b"},
      {"", "forbidden path: "},
      {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
      {"/" + std::string(4096, 'a'), "forbidden path: longer than 4096 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    auto r = normalize_scope_path(c.path);
    EXPECT_EQ(r ? *r : r.error().message, c.want);
  }

  struct RootCase {
    std::string_view pattern, root;
  };
  const RootCase kRoots[] = {
      {"/home/u/data", "/home/u/data"},        {"/home/u/data/**", "/home/u/data"},
      {"/home/u/data/*", "/home/u/data"},      {"/home/u/da*", "/home/u"},
      {"/tmp/we\\[ir\\]d/**", "/tmp/we[ir]d"}, {"/**", "/"},
  };
  for (const auto& c : kRoots) {
    EXPECT_EQ(pattern_root(c.pattern), c.root) << c.pattern;
  }
}

// The attacks on the scope's own check: a NUL byte that ends the name early, ".." after a link,
// a dangling link, and links inside the folder that must keep working.
TEST(FsPathScope, LinksAndSystemNameRulesCannotCarryAPathOutOfItsFolder) {
  test::TempDir tmp;
  AppFolders folders{tmp.path() / "config", tmp.path() / "data", tmp.path() / "data",
                     tmp.path() / "cache", tmp.path() / "data" / "logs"};
  const auto data = std::filesystem::canonical(tmp.path()) / "data";
  std::filesystem::create_directories(data / "sub" / "deep");
  std::filesystem::create_directories(tmp.path() / "outside");
  std::filesystem::create_symlink("/", data / "rootlink");
  std::filesystem::create_symlink(tmp.path() / "outside" / "file", data / "dangle");
  std::filesystem::create_symlink(data / "sub", data / "abs_in");
  std::filesystem::create_symlink("sub/deep", data / "rel_in");
  std::filesystem::create_symlink("../../outside", data / "sub" / "up_out");
  ResolvedCapability cap = build_capability(test_hosts());
  FsPathScope scope(cap, folders);
  struct Case {
    std::string name;
    std::string path;
    FinalLink final;
    std::string want; // "<root>|<relative>" or the refusal
  };
  auto forbidden = [](const std::string& p) { return "forbidden path: " + p; };
  const std::string nul_path = std::string("/etc/passwd\0/../..", 18) + data.string() + "/x";
  const std::string root = data.string() + "|";
  const std::vector<Case> kCases = {
      {"nul_byte", nul_path, FinalLink::kFollow, forbidden(nul_path)},
      {"dotdot_after_root_link", data.string() + "/rootlink/../etc/passwd", FinalLink::kFollow,
       forbidden(data.string() + "/rootlink/../etc/passwd")},
      {"through_root_link", data.string() + "/rootlink/etc/passwd", FinalLink::kFollow,
       forbidden(data.string() + "/rootlink/etc/passwd")},
      {"root_link_itself", data.string() + "/rootlink", FinalLink::kFollow,
       forbidden(data.string() + "/rootlink")},
      {"dangling_link", data.string() + "/dangle", FinalLink::kFollow,
       forbidden(data.string() + "/dangle")},
      {"relative_link_out", data.string() + "/sub/up_out/x", FinalLink::kFollow,
       forbidden(data.string() + "/sub/up_out/x")},
      {"absolute_link_in", data.string() + "/abs_in/deep/new.txt", FinalLink::kFollow,
       root + "sub/deep/new.txt"},
      {"relative_link_in", data.string() + "/rel_in/a", FinalLink::kFollow, root + "sub/deep/a"},
      {"entry_itself_kept", data.string() + "/dangle", FinalLink::kKeep, root + "dangle"},
      {"root_link_kept", data.string() + "/rootlink", FinalLink::kKeep, root + "rootlink"},
      {"kept_below_link_out", data.string() + "/rootlink/etc", FinalLink::kKeep,
       forbidden(data.string() + "/rootlink/etc")},
      {"folder_itself", data.string() + "/", FinalLink::kFollow, root},
      {"dots_dropped", data.string() + "/./sub//x/", FinalLink::kFollow, root + "sub/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = scope.admit(c.path, c.final);
    EXPECT_EQ(r ? r->root + "|" + r->relative : r.error().message, c.want);
  }
  // An admitted folder that nobody has made yet is missing, not forbidden.
  auto cache = scope.admit((folders.cache / "a.bin").string());
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().code, ErrorCode::kNotFound);
}

} // namespace
} // namespace lm::app
