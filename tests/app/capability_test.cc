#include "src/capability/capability.h"

#include <set>

#include <gtest/gtest.h>

#include "src/capability/fs_path_scope.h"
#include "src/capability/glob.h"
#include "tests/support/test_support.h"

namespace lm::app {
namespace {

OpenerHosts test_hosts() {
  return {"app.loamstead.app", "app.dev.loamstead.app", "app.staging.loamstead.app", "app.preprod.loamstead.app",
          "accounts.google.com"};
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
  EXPECT_EQ(check_open_url(cap, **entry, "tel:1", "dialer").error().message, "Not allowed to open url tel:1 with dialer");
  EXPECT_EQ(check_open_url(cap, **entry, "tel:1", std::nullopt).error().message, "Not allowed to open url tel:1");
}

TEST(Glob, PatternsForLabelsUrlsAndPaths) {
  struct Case {
    std::string_view pattern, text;
    bool literal_separator, want;
  };
  const Case kCases[] = {
      {"main", "main", false, true},      {"main", "mainx", false, false},   {"hoist-*", "hoist-1", false, true},
      {"a/*", "a/b/c", false, true},      {"a/*", "a/b/c", true, false},     {"a/**", "a/b/c", true, true},
      {"a/**/c", "a/c", true, true},      {"a/**/c", "a/x/y/c", true, true}, {"a/**/c", "a/xc", true, false},
      {"?", "/", true, false},            {"[a-c]x", "bx", false, true},     {"[!a-c]x", "bx", false, false},
      {"\\*", "*", false, true},          {"\\*", "a", false, false},        {"[", "[", false, true},
      {"*.txt", "dir/a.txt", true, false}, {"**", "", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(glob_match(c.pattern, c.text, {c.literal_separator}), c.want);
  }
  EXPECT_TRUE(glob_match(glob_escape("/tmp/we[ir]d*dir"), "/tmp/we[ir]d*dir"));
  EXPECT_FALSE(glob_match(glob_escape("/tmp/we[ir]d*dir"), "/tmp/weid-xdir"));
}

TEST(FsPathScope, AppFoldersAdmittedOthersRefusedUntilBound) {
  test::TempDir tmp;
  AppFolders folders{tmp.path() / "config", tmp.path() / "data", tmp.path() / "data", tmp.path() / "cache",
                     tmp.path() / "data" / "logs"};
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

}  // namespace
}  // namespace lm::app
