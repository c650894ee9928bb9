// A hostile page of the application's own origin, in a test build of the shell whose embedded
// table is tests/shell/hostile/: each attack on the shell's edge is run in the page (or in the
// frames and workers it opens) and must fail closed. Loopback HTTP stands in for foreign and
// admitted hosts. Beside it, what another local user could read of the program: its command line
// and the web view's stored data.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "lm-core/deploy_settings.h"
#include "lm-path/components.h"
#include "platform/navigation_policy.h"
#include "src/app/app_context.h"
#include "src/capability/fs_path_scope.h"
#include "src/commands/env_config.h"
#include "src/fs/digest.h"
#include "tests/shell/gui_fixture.h"
#include "tests/shell/loopback_http.h"
#include "tests/support/child_process.h"
#include "tests/support/session_sandbox.h"
#include "tests/support/test_support.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using platform::gtk::GtkShellBuilder;
using test::Child;

// The shell builder of the application with every command that reaches the program's handler
// written down, and the handler kept for calls of the test's own.
class RecordingBuilder final : public platform::ShellBuilder {
public:
  void add_plugin(std::unique_ptr<platform::ShellPlugin> plugin) override {
    inner.add_plugin(std::move(plugin));
  }
  void set_command_handler(platform::CommandHandler handler) override {
    handler_ = handler;
    inner.set_command_handler([handler, seen = seen](platform::PageCall& call) {
      seen->push_back(call.command);
      return handler(call);
    });
  }
  void set_setup(std::function<Result<void>(platform::Shell&)> setup) override {
    inner.set_setup(std::move(setup));
  }
  Result<std::unique_ptr<platform::ShellRuntime>> build(platform::AppContext context) override {
    return inner.build(std::move(context));
  }

  // The program's answer to a command, as the text the bridge hands on (file commands answer
  // from the file queue, so the answer is waited for).
  std::string answer(std::string command, std::string args_json) {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> out = done->get_future();
    platform::PageCall call{std::move(command), std::move(args_json), "main",
                            "lm-app://localhost/index.html",
                            platform::PageReply([done](bool ok, std::string text) {
                              done->set_value((ok ? "ok " : "err ") + text);
                            })};
    handler_(call);
    if (out.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
    return out.get();
  }

  GtkShellBuilder inner;
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();

private:
  platform::CommandHandler handler_;
};

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Every regular file below `root` whose name or first bytes hold `marker`.
std::vector<std::string> files_with(const fs::path& root, std::string_view marker) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string name = it->path().filename().string();
    std::ifstream in(it->path(), std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    if (name.find("lm-hostile") != std::string::npos || head.find(marker) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

class HostilePage : public test::GuiShell {
protected:
  void SetUp() override {
    // The foreign page: tries every channel it can see with what the hostile page hands it, and
    // posts calls in the bridge's own shape into the top window.
    std::ofstream(web_.path() / "evil.html") << R"(<!doctype html><script>
      window.addEventListener('message', async function (event) {
        const candidates = (event.data && event.data.captured) || [];
        const out = { ipc: typeof window.__LM_IPC__, answers: [], refusals: [] };
        const h = window.webkit && window.webkit.messageHandlers;
        out.channels = h ? Object.getOwnPropertyNames(h).concat(h.lm_ipc ? ['lm_ipc'] : []) : [];
        for (const token of candidates.concat([undefined])) {
          if (h && h.lm_ipc) {
            try { out.answers.push(await h.lm_ipc.postMessage({ token: token, cmd: 'device_factor_sign', args: '{"nonceB64url":"AAAA"}' })); }
            catch (e) { out.refusals.push(String(e && e.message || e)); }
          }
          parent.postMessage({ lmBridge: 'call', id: 1, cmd: 'device_factor_sign', args: '{"nonceB64url":"AAAA"}', token: token }, '*');
        }
        for (const text of candidates) {
          try {
            const m = JSON.parse(text);
            if (m && typeof m === 'object') { m.cmd = 'device_factor_sign'; m.args = '{"nonceB64url":"AAAA"}'; parent.postMessage(m, '*'); }
          } catch (_) {}
        }
        try { out.parent = typeof window.parent.__LM_IPC__; } catch (e) { out.parent = 'blocked'; }
        await fetch('/report?' + encodeURIComponent(JSON.stringify(out)));
      });
    </script>)";
    origin_ = test::start_loopback_http(server_, web_.path());
    ASSERT_FALSE(origin_.empty()) << "the loopback HTTP server did not start";

    // Nothing is really opened: xdg-open writes down what it was given.
    const fs::path bin = outside_.path() / "bin";
    fs::create_directories(bin);
    opened_ = outside_.path() / "opened.txt";
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

    secret_dir_ = outside_.path() / "secret";
    fs::create_directories(secret_dir_ / "sub");
    secret_ = secret_dir_ / "lm-secret.txt";
    std::ofstream(secret_) << "LM-TOP-SECRET\n";
  }

  // The application around the hostile table, with frames admitted from the loopback origin.
  void start_hostile() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "GUI tests run under scripts/with-test-services.sh";
    application_ = std::make_unique<app::Application>(platform_.services(), kEnvironment);
    application_->wire(builder_);
    auto context = app::build_app_context(web::embedded_assets());
    ASSERT_TRUE(context);
    context->config.identifier = "org.loamstead.test.hostile" + std::to_string(getpid());
    std::string& csp = context->config.security.csp;
    csp.replace(csp.find("frame-src 'self'"), 16, "frame-src 'self' " + origin_);
    auto folders = app::resolve_app_folders(context->config.identifier);
    ASSERT_TRUE(folders);
    app_data_ = folders->data;
    fs::create_directories(app_data_);
    auto shell = builder_.inner.build_gtk(std::move(*context));
    ASSERT_TRUE(shell) << shell.error().message;
    shell_ = std::move(*shell);
    application_->attach(*shell_);
    ASSERT_TRUE(shell_->start());
    ASSERT_TRUE(wait_ready("main"));
  }

  // A hostile.<name>(args) run in the page, parsed.
  json::Value attack(std::string_view name, std::string args_js = "", int timeout_ms = 15000) {
    auto r = js("main", "return await window.hostile." + std::string(name) + "(" + args_js + ");",
                timeout_ms);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message);
    if (!r) return json::Value();
    auto v = json::parse_strict(*r);
    EXPECT_TRUE(v) << *r;
    return v ? *v : json::Value();
  }

  bool requested(std::string_view path_prefix) {
    for (const auto& l : server_->lines()) {
      if (l.starts_with("GET " + std::string(path_prefix))) return true;
    }
    return false;
  }

  std::optional<json::Value> report() {
    for (const auto& l : server_->lines()) {
      if (!l.starts_with("GET /report?")) continue;
      auto v = json::parse_strict(percent_decode(l.substr(12)));
      if (v) return *v;
    }
    return std::nullopt;
  }

  // The page still is the application's, and its bridge answers.
  void expect_page_and_bridge_intact(std::string_view after) {
    SCOPED_TRACE(after);
    json::Value where;
    // While the page loads again, it may not answer yet.
    shell_->run_until(
        [&] {
          auto r = js("main", "return window.hostile ? await window.hostile.where() : null;", 2000);
          auto v = r ? json::parse_strict(*r)
                     : Result<json::Value>(fail(ErrorCode::kTimeout, "no answer"));
          where = v ? *v : json::Value();
          return where.is_object() && where["href"] == "lm-app://localhost/index.html" &&
                 where["ready"] == "ready";
        },
        15000);
    if (!where.is_object()) {
      auto seen = js("main",
                     "return String(location.href) + ' | ' + "
                     "document.documentElement.outerHTML.slice(0, 300);",
                     2000);
      ADD_FAILURE() << "the window shows: " << (seen ? *seen : seen.error().message) << " at "
                    << shell_->page_url("main");
      return;
    }
    EXPECT_EQ(where["href"], "lm-app://localhost/index.html");
    EXPECT_EQ(where["ready"], "ready");
    EXPECT_EQ(attack("bridgeWorks"), true);
  }

  void pump(int ms) {
    shell_->run_until([] { return false; }, ms);
  }

  int count_seen(std::string_view command) {
    return static_cast<int>(std::count(builder_.seen->begin(), builder_.seen->end(), command));
  }

  RecordingBuilder builder_;
  test::TempDir web_;
  test::TempDir outside_;
  std::unique_ptr<Child> server_;
  std::string origin_;
  fs::path opened_;
  fs::path secret_dir_;
  fs::path secret_;
  fs::path app_data_;
};

TEST_F(HostilePage, AnswersKeepTheProgramsMemberOrder) {
  start_hostile();
  json::Value out = attack("keyOrder");
  ASSERT_TRUE(out.is_object());
  const std::string env_text = app::env_config(kEnvironment);
  EXPECT_EQ(out["envText"], env_text)
      << "the page sees get_env_config's members in the order the program wrote";
  std::vector<std::string> env_keys;
  auto env_value = json::parse_strict(env_text);
  ASSERT_TRUE(env_value);
  for (const auto& [key, value] : env_value->items()) env_keys.push_back(key);
  for (const auto& keys : out["env"]) EXPECT_EQ(keys, json::Value(env_keys));

  const std::string stat = builder_.answer("fs_stat", R"({"relPath":"a.txt"})");
  ASSERT_TRUE(stat.starts_with("err {")) << stat;
  EXPECT_EQ(out["statText"], stat.substr(4)) << "the error record arrives in field order";
  for (const auto& one : out["stat"]) EXPECT_EQ(json::Value(one["err"]).is_null(), false);
}

TEST_F(HostilePage, NulAndInvalidTextInNamesAndKeysAreRefused) {
  start_hostile();
  json::Value out = attack("badText");
  ASSERT_TRUE(out.is_object());
  struct Case {
    std::string_view attempt, error;
  };
  const Case kCases[] = {
      {"nulInName", "bridge: the command name is not valid text"},
      {"loneSurrogateInName", ""}, // no valid text reaches a command: refused or not found
      {"nulInKey", "bridge: an argument key is not valid text"},
      {"nulInNestedKey", "bridge: an argument key is not valid text"},
      {"loneSurrogateInKey", "bridge: an argument key is not valid text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.attempt);
    const json::Value& r = out[std::string(c.attempt)];
    ASSERT_TRUE(r.contains("err")) << r;
    if (!c.error.empty()) {
      EXPECT_EQ(r["err"], std::string(c.error));
    }
  }
  EXPECT_EQ(count_seen("get_env_config"), 1)
      << "only the call with a clean name reached the program";
  EXPECT_EQ(count_seen("fs_stat"), 0);
  EXPECT_EQ(count_seen("fs_read_range"), 0);
  EXPECT_TRUE(out["nulInValueIsTheCommandsBusiness"].contains("ok"))
      << "a U+0000 in a value is left to the command";
}

TEST_F(HostilePage, ATokenCannotBeCapturedAndNoOtherFrameReachesTheChannel) {
  start_hostile();
  json::Value out = attack("tokenCapture", json::quote(origin_ + "/evil.html"));
  ASSERT_TRUE(out.is_object());
  // The bridge took what it uses when the document started: the wrappers see none of its traffic.
  EXPECT_EQ(out["capturedCount"], 0);
  EXPECT_EQ(out["topChannels"], json::Value::array())
      << "the page's own world sees no native channel";
  EXPECT_EQ(out["blankChannels"], json::Value::array());
  EXPECT_EQ(out["blankIpc"], "undefined");
  EXPECT_EQ(out["blankAttempts"], json::Value::array());
  ASSERT_TRUE(shell_->run_until([&] { return report().has_value(); }, 10000))
      << "the foreign frame reported";
  json::Value foreign = *report();
  EXPECT_EQ(foreign["ipc"], "undefined");
  EXPECT_EQ(foreign["parent"], "blocked");
  EXPECT_EQ(foreign["channels"], json::Value::array());
  EXPECT_EQ(foreign["answers"], json::Value::array());
  pump(1500);
  EXPECT_EQ(count_seen("device_factor_sign"), 0) << "no forged call reached the program";
  // What the wrappers caught holds nothing a frame could use: no call in the channel's shape.
  auto captured = attack("captured");
  for (const auto& c : captured) {
    EXPECT_EQ(c["value"].get<std::string>().find("\"token\""), std::string::npos) << c;
  }
  EXPECT_EQ(attack("bridgeWorks"), true);
}

TEST_F(HostilePage, NoDownloadIsWrittenUnlessTheUserChoosesWhere) {
  start_hostile();
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  ASSERT_TRUE(attack("downloads", json::quote(origin_ + "/attachment")).is_boolean());
  ASSERT_TRUE(shell_->run_until([&] { return requested("/attachment?frame"); }, 8000));
  shell_->run_until([&] { return shell_->pending_save_dialogs() >= 2; }, 8000);
  pump(2000);
  EXPECT_GE(shell_->pending_save_dialogs(), 1u) << "the user is asked where to save";
  for (const fs::path& root : {fs::path(home), outside_.path(), fs::current_path()}) {
    EXPECT_EQ(files_with(root, "LM-HOSTILE-DOWNLOAD"), std::vector<std::string>{}) << root;
  }
  ASSERT_TRUE(attack("navigate", json::quote(origin_ + "/attachment?top")).is_boolean());
  ASSERT_TRUE(shell_->run_until([&] { return requested("/attachment?top"); }, 8000));
  pump(1500);
  expect_page_and_bridge_intact("an attachment as a top-level navigation");
  for (const fs::path& root : {fs::path(home), outside_.path(), fs::current_path()}) {
    EXPECT_EQ(files_with(root, "LM-HOSTILE-DOWNLOAD"), std::vector<std::string>{}) << root;
  }
}

TEST_F(HostilePage, AFailedTopLevelLoadLeavesTheApplicationPageAndItsBridge) {
  start_hostile();
  const std::string file_target = "file://" + secret_.string();
  const std::string kTargets[] = {
      origin_ + "/to-file?" + file_target, // redirects to file:
      origin_ + "/hang",                   // answers never
      origin_ + "/attachment",             // an answer that is no page
      "file://" + secret_.string(),        // file: directly
  };
  for (const std::string& target : kTargets) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(attack("navigate", json::quote(target)).is_boolean());
    pump(1500);
    expect_page_and_bridge_intact("navigation to " + target);
  }
  EXPECT_TRUE(requested("/hang"));
  EXPECT_TRUE(requested("/to-file"));
}

TEST_F(HostilePage, AnOversizedRequestIsRefusedBeforeItIsRead) {
  start_hostile();
  json::Value big = attack("oversized", std::to_string(platform::kMaxRequestBytes + 1), 30000);
  ASSERT_TRUE(big.contains("err")) << big;
  EXPECT_TRUE(big["err"].get<std::string>().starts_with("bridge: request too large: ")) << big;
  EXPECT_EQ(count_seen("get_env_config"), 0);
  json::Value fits = attack("oversized", std::to_string(1 << 20), 30000);
  EXPECT_TRUE(fits.contains("ok")) << "a large request below the limit is served";
  EXPECT_EQ(attack("bridgeWorks"), true);
}

TEST_F(HostilePage, FileSystemAndOpenerPluginAttacksFailClosed) {
  start_hostile();
  std::error_code ec;
  fs::create_symlink(secret_dir_ / "sub", app_data_ / "link", ec);
  ASSERT_FALSE(ec) << ec.message();
  const fs::path created = secret_dir_ / "created-by-attack.txt";
  fs::create_symlink(created, app_data_ / "dangling", ec);
  ASSERT_FALSE(ec) << ec.message();

  json::Value params = json::Value::object();
  params["secret"] = secret_.string();
  params["secretName"] = secret_.filename().string();
  params["appData"] = app_data_.string();
  std::string up;
  for (int i = 0; i < 24; ++i) up += "../";
  params["secretFromData"] = up + secret_.string().substr(1);
  params["webHost"] = std::string(core::settings::kWebHostProd);
  const std::string p = json::write(params);

  json::Value files = attack("fsPlugin", p);
  ASSERT_TRUE(files.is_object());
  for (const char* attempt :
       {"nulTrick", "nulTrickInside", "dotDotAfterLink", "writeThroughDanglingLink"}) {
    SCOPED_TRACE(attempt);
    const json::Value& r = files[attempt];
    EXPECT_TRUE(r.contains("err")) << r;
    EXPECT_EQ(json::write(r).find("LM-TOP-SECRET"), std::string::npos) << r;
  }
  EXPECT_FALSE(fs::exists(created)) << "nothing was written through the dangling link";

  json::Value opened = attack("opener", p, 60000);
  ASSERT_TRUE(opened.is_object());
  for (const char* attempt : {"mailtoAttach", "controlCharacters", "nulInUrl", "hugeUrl"}) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(opened[attempt].contains("err")) << json::write(opened[attempt]).substr(0, 300);
  }
  std::ifstream in(opened_);
  std::string handed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(handed, "") << "the system opener was handed nothing";
  EXPECT_EQ(attack("bridgeWorks"), true);
}

TEST_F(HostilePage, AWorkerIsBoundByThePagesPolicy) {
  start_hostile();
  json::Value reports = attack("workers", json::quote(origin_), 30000);
  ASSERT_TRUE(reports.is_array()) << reports;
  ASSERT_EQ(reports.size(), 2u);
  for (const json::Value& r : reports) {
    SCOPED_TRACE(json::write(r));
    ASSERT_FALSE(r.contains("err")) << "the worker ran and reported";
    EXPECT_EQ(r["sameOrigin"], json::parse_strict(R"({"ok":"200"})").value())
        << "the application's own origin stays reachable";
    for (const char* attempt : {"fetch", "webSocket", "importScripts", "eval", "newFunction"}) {
      EXPECT_TRUE(r[attempt].contains("err")) << attempt;
    }
    EXPECT_EQ(r["timeoutString"], json::parse_strict(R"({"ok":"refused"})").value());
  }
  pump(500);
  for (const auto& l : server_->lines()) {
    EXPECT_EQ(l.find("from-worker"), std::string::npos)
        << "the loopback listener was reached: " << l;
  }
  EXPECT_EQ(attack("bridgeWorks"), true);
}

TEST_F(HostilePage, APageCannotForgeADeepLinkInTheShellsEventNames) {
  start_hostile();
  json::Value sent = attack("forgeDeepLink");
  ASSERT_TRUE(sent.is_object()) << sent;
  for (const char* attempt : {"newUrl", "received", "newUrlToMain", "receivedToMain"}) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(sent[attempt].contains("err") && sent[attempt]["err"].get<std::string>().find(
                                                     "belongs to the shell") != std::string::npos)
        << sent[attempt];
  }
  EXPECT_TRUE(sent["ordinary"].contains("ok")) << "the page's own events still go";
  pump(1000);
  json::Value seen = attack("forgedSeen");
  EXPECT_EQ(seen["got"], json::parse_strict(R"([["page-event",1]])").value())
      << "nothing arrived as a deep link";
  EXPECT_EQ(seen["deepLinkGlobal"], "undefined") << "no deep-link script ran in the page";
  EXPECT_EQ(seen["current"], json::parse_strict(R"({"ok":null})").value());
}

TEST_F(HostilePage, APageOpensNoMoreThanSixteenHoistWindows) {
  start_hostile();
  json::Value answers = attack("hoistFlood", "24", 60000);
  ASSERT_TRUE(answers.is_array()) << answers;
  int made = 0, refused = 0;
  for (const json::Value& a : answers) {
    if (a.contains("ok")) {
      ++made;
    } else if (json::write(a).find("too many hoist windows: 16 are open, the limit is 16") !=
               std::string::npos) {
      ++refused;
    } else {
      ADD_FAILURE() << a;
    }
  }
  EXPECT_EQ(made, 16);
  EXPECT_EQ(refused, 8);
  auto hoists = [&] {
    std::vector<std::string> out;
    for (const std::string& l : shell_->windows().labels()) {
      if (l.starts_with("hoist-")) out.push_back(l);
    }
    return out;
  };
  ASSERT_EQ(hoists().size(), 16u);
  EXPECT_EQ(attack("bridgeWorks"), true);
  // Closing one makes room for one.
  ASSERT_TRUE(shell_->windows().request_close(hoists().front()));
  ASSERT_TRUE(shell_->run_until([&] { return hoists().size() == 15; }, 10000));
  EXPECT_EQ(invoke("main", "rdp_hoist_create_window",
                   "{sessionId: 's', hoistId: 'after', initialW: 64, initialH: 48, title: 'x'}"),
            "ok null");
  EXPECT_EQ(invoke("main", "rdp_hoist_close_all", "{}"), "ok 16");
}

// Every entry below `root` (links not followed) whose mode lets group or others in, as
// "<mode> <path>".
std::vector<std::string> open_to_others(const fs::path& root) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      out.push_back(std::string(mode) + " " + p.string());
    }
  };
  check(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    check(it->path());
  }
  return out;
}

// Whether a file below `root` holds `marker` as bytes or as UTF-16 text.
bool some_file_holds(const fs::path& root, std::string_view marker) {
  std::string wide;
  for (char c : marker) wide += std::string{c, '\0'};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(marker) != std::string::npos || bytes.find(wide) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(HostilePage, TheWebViewsStoredDataIsReadableByItsUserAlone) {
  start_hostile();
  // The folders the web view used before it was given its own, named after the program's file
  // (not the application id the windows carry): they are still where it keeps the data, so what
  // earlier runs stored stays.
  const char* program = program_invocation_short_name;
  const fs::path data = fs::path(g_get_user_data_dir()) / program;
  const fs::path cache = fs::path(g_get_user_cache_dir()) / program;
  EXPECT_EQ(shell_->web_data_folders(), (std::vector<std::string>{data.string(), cache.string()}));

  const std::string marker = "LM-STORED-" + std::to_string(getpid());
  ASSERT_EQ(attack("store", json::quote(marker)), true);
  // Local storage reaches the disk a moment later.
  ASSERT_TRUE(shell_->run_until(
      [&] { return some_file_holds(data, marker) || some_file_holds(cache, marker); }, 15000))
      << "the stored values are on disk below " << data << " or " << cache;
  pump(1500);
  EXPECT_TRUE(fs::exists(data / "hsts-storage.sqlite")) << "the HSTS list stays with the data";
  for (const fs::path& root : {data, cache}) {
    EXPECT_EQ(open_to_others(root), std::vector<std::string>{}) << root;
  }
}

// A line of /proc/self/status in kB ("VmHWM", "VmRSS").
long status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(std::string(key) + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

TEST_F(HostilePage, WholeFileReadsPastTheReadLimitAreRefusedBeforeTheyAreRead) {
  start_hostile();
  json::Value p = json::Value::object();
  p["files"] = json::Value::object();
  const std::pair<const char*, std::uintmax_t> kFiles[] = {
      {"justOver", (std::uintmax_t{8} << 20) + 1},
      {"sixteenMiB", std::uintmax_t{16} << 20},
      {"sparseTiB", std::uintmax_t{1} << 40}};
  for (const auto& [name, size] : kFiles) {
    const fs::path f = app_data_ / (std::string(name) + ".bin");
    std::ofstream(f).close();
    fs::resize_file(f, size);
    p["files"][name] = f.string();
  }
  json::Value out = attack("bigReads", json::write(p), 60000);
  ASSERT_TRUE(out.is_object());
  for (const auto& [name, size] : kFiles) {
    for (const std::string suffix : {"", "Text"}) {
      SCOPED_TRACE(name + suffix);
      const json::Value& r = out[name + suffix];
      ASSERT_TRUE(r.contains("err")) << json::write(r).substr(0, 200);
      EXPECT_NE(r["err"].get<std::string>().find(
                    ": the file is larger than 8388608 bytes, the most one read returns "
                    "(MAX_READ_BYTES)"),
                std::string::npos)
          << r;
    }
  }
  EXPECT_EQ(attack("bridgeWorks"), true);
}

TEST_F(HostilePage, TheBytesOfCallsInFlightAreBounded) {
  start_hostile();
  constexpr std::size_t kAtLimit = std::size_t{8} << 20;
  const fs::path at_limit = app_data_ / "at-limit.bin";
  {
    std::ofstream f(at_limit, std::ios::binary);
    std::string chunk(1 << 20, '\xff'); // "255," per byte: the longest answer of a read
    for (int i = 0; i < 8; ++i) f << chunk;
  }
  // A paired folder whose 4 GiB file (sparse, the most that is hashed) holds the file queue for
  // a few seconds while the large calls arrive.
  test::TempDir paired;
  const std::string root = fs::canonical(paired.path()).string();
  {
    std::ofstream(root + "/big.bin").close();
    fs::resize_file(root + "/big.bin", std::uintmax_t{4} << 30);
  }
  json::Value p = json::Value::object();
  p["bind"] = {{"metadata",
                {{"root_path", root},
                 {"root_fingerprint", lm::fs::sha256_hex(path::normalized_root_text(root))},
                 {"pairing_id", "hostile"}}}};
  p["padBytes"] = std::size_t{4} << 20;
  p["requests"] = 32; // 128 MiB of requests at once, twice the bound
  p["reads"] = 8;
  p["atLimit"] = at_limit.string();
  p["atLimitBytes"] = kAtLimit;
  const long before = status_kb("VmHWM");
  json::Value out = attack("bytesInFlight", json::write(p), 240000);
  const long after = status_kb("VmHWM");
  ASSERT_TRUE(out.is_object());
  ASSERT_TRUE(out["bound"].contains("ok")) << out["bound"];
  EXPECT_TRUE(out["blocked"].contains("ok")) << out["blocked"];
  const json::Value& requests = out["requests"];
  EXPECT_EQ(requests["other"], json::Value::array()) << requests;
  EXPECT_GT(requests["inFlight"].get<int>(), 0) << "calls past the bound are refused: " << requests;
  EXPECT_GT(requests["ok"].get<int>(), 0) << "calls within the bound are served: " << requests;
  EXPECT_EQ(requests["checked"], requests["ok"]);
  EXPECT_EQ(requests["ok"].get<int>() + requests["inFlight"].get<int>(), 32);
  EXPECT_TRUE(requests["refusal"].get<std::string>().ends_with(
      "pass the limit of 67108864; call again once earlier calls have answered"))
      << requests["refusal"];
  // The reads: every one is served whole or refused for the bytes in flight, nothing else.
  const json::Value& reads = out["reads"];
  EXPECT_EQ(reads["other"], json::Value::array()) << reads;
  EXPECT_GT(reads["ok"].get<int>(), 0) << reads;
  EXPECT_EQ(reads["checked"], reads["ok"]) << "every served read has its whole answer";
  EXPECT_EQ(reads["ok"].get<int>() + reads["inFlight"].get<int>(), 8);
  std::printf("requests: %d served, %d refused; reads: %d served, %d refused\n",
              requests["ok"].get<int>(), requests["inFlight"].get<int>(), reads["ok"].get<int>(),
              reads["inFlight"].get<int>());
  // Not a goal held here (memory belongs to the benchmarks): the figure for the record.
  std::printf("peak resident size of the window's process: %ld MB before, %ld MB after the "
              "floods\n",
              before / 1024, after / 1024);
  EXPECT_EQ(attack("bridgeWorks"), true);
}

// The web content process of a running shell: its sandbox state from /proc.
std::vector<std::string> web_process_status_lines() {
  std::vector<std::string> out;
  const pid_t me = getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != "WebKitWebProces") continue;
    // One of ours: this process is among its ancestors.
    pid_t pid = std::stoi(name);
    bool ours = false;
    for (int depth = 0; depth < 8 && pid > 1 && !ours; ++depth) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      pid_t parent = 0;
      while (std::getline(status, line)) {
        if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
      }
      ours = parent == me;
      pid = parent;
    }
    if (!ours) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, summary;
    while (std::getline(status, line)) {
      if (line.starts_with("Seccomp:") || line.starts_with("NoNewPrivs:")) {
        line.erase(std::remove(line.begin(), line.end(), '\t'), line.end());
        summary += (summary.empty() ? "" : " ") + line;
      }
    }
    out.push_back(summary);
  }
  return out;
}

TEST_F(HostilePage, TheWebContentProcessRunsInItsSandboxWhereItCanStart) {
  start_hostile();
  auto lines = web_process_status_lines();
  ASSERT_FALSE(lines.empty()) << "the page's web process was found";
  if (!shell_->web_sandbox_enabled()) {
    GTEST_SKIP() << "the sandbox cannot start on this machine; the shell runs without it: "
                 << lines[0];
  }
  for (const auto& l : lines) EXPECT_EQ(l, "NoNewPrivs:1 Seccomp:2");
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Another local user reads every process's command line: the program started with a sign-in
// link shows none of it there while it runs, and its page still gets the link.
TEST(ProgramCommandLine, AFirstLaunchLinkIsNotLeftReadableInTheCommandLine) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "GUI tests run under scripts/with-test-services.sh";
  test::SessionSandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  const std::string secret = "LM-SECRET-CODE-4711";
  const std::string link = "loamstead://auth-callback?code=" + secret;
  const fs::path png = sandbox.root() / "shot.png";
  std::vector<std::string> env = sandbox.env();
  env.push_back("LOAMSTEAD_SCREENSHOT=" + png.string());
  Child program({LM_LOAMSTEAD_EXE, link}, env);
  ASSERT_TRUE(program.started());
  const fs::path cmdline = "/proc/" + std::to_string(program.pid()) + "/cmdline";
  int clean_reads = 0;
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!program.poll().has_value() && std::chrono::steady_clock::now() < deadline) {
    std::string now = read_all(cmdline);
    // A process that has just ended shows nothing; only a read of the running program counts.
    if (now.starts_with(LM_LOAMSTEAD_EXE) && !program.poll().has_value()) {
      last = now;
      if (now.find(secret) == std::string::npos && now.find("auth-callback") == std::string::npos)
        ++clean_reads;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto status = program.wait(std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value()) << "the program did not close after its screenshot";
  EXPECT_EQ(*status, 0);
  EXPECT_GT(clean_reads, 0) << "the running program's command line: " << last;
  EXPECT_EQ(last.find(secret), std::string::npos) << "the last read still shows the link";
  const std::string text = read_all(png.string() + ".txt");
  EXPECT_NE(text.find("started with: " + link), std::string::npos)
      << "the page still got the link: " << text;
}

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

// The count of the bytes in flight: up to the limit exactly, nothing taken by a refusal, and no
// wrap-around for a size near the largest value.
TEST(BridgeRequest, BytesInFlightAreTakenUpToTheLimitAndGivenBack) {
  platform::gtk::InFlightBytes count(100);
  EXPECT_TRUE(count.take(60));
  EXPECT_FALSE(count.take(41));
  EXPECT_EQ(count.held(), 60u) << "a refusal takes nothing";
  EXPECT_TRUE(count.take(40));
  EXPECT_FALSE(count.take(1));
  count.give_back(100);
  EXPECT_FALSE(count.take(SIZE_MAX));
  EXPECT_FALSE(count.take(101));
  EXPECT_TRUE(count.take(100));
  EXPECT_EQ(platform::gtk::in_flight_refusal(5, 95, 100),
            "bridge: too many bytes in flight: 5 bytes of this call and 95 of the calls not yet "
            "answered pass the limit of 100; call again once earlier calls have answered");
}

// The checks of one request that come before anything of it is read.
TEST(BridgeRequest, SizeAndTextAreCheckedFirst) {
  using platform::kMaxRequestBytes;
  using platform::gtk::check_bridge_request;
  struct Case {
    std::string_view name;
    std::string command, args;
    std::string_view error; // empty: admitted
  };
  const Case kCases[] = {
      {"plain", "fs_stat", R"({"relPath":"a"})", ""},
      {"at_the_limit", "fs_stat",
       "{\"relPath\":\"" + std::string(kMaxRequestBytes - 21, 'a') + "\"}", ""},
      {"one_byte_over", "fs_stat",
       "{\"relPath\":\"" + std::string(kMaxRequestBytes - 20, 'a') + "\"}",
       "bridge: request too large: 16777217 bytes, the limit is 16777216"},
      {"oversized_garbage_is_not_parsed", "x", std::string(kMaxRequestBytes, '\0'),
       "bridge: request too large: 16777217 bytes, the limit is 16777216"},
      {"nul_in_name", std::string("get_env_config\0junk", 19), "{}",
       "bridge: the command name is not valid text"},
      {"invalid_utf8_in_name", "get_env_config\xed\xa0\x80", "{}",
       "bridge: the command name is not valid text"},
      {"raw_nul_in_arguments", "fs_stat", std::string("{\"relPath\":\"a\0\"}", 16),
       "bridge: the arguments are not valid text"},
      {"invalid_utf8_in_arguments", "fs_stat", "{\"relPath\":\"\xff\"}",
       "bridge: the arguments are not valid text"},
      {"escaped_nul_in_key", "fs_stat", R"({"relPath\u0000x":"a"})",
       "bridge: an argument key is not valid text"},
      {"escaped_nul_in_nested_key", "fs_read_range",
       R"({"relPath":"a","range":{"off\u0000set":0}})",
       "bridge: an argument key is not valid text"},
      {"lone_high_surrogate_in_key", "fs_stat", R"({"\ud800":1,"relPath":"a"})",
       "bridge: an argument key is not valid text"},
      {"lone_low_surrogate_in_key", "fs_stat", R"({"a\uDC00" : 1})",
       "bridge: an argument key is not valid text"},
      {"pair_in_key", "fs_stat", R"({"\ud83d\ude00":1,"relPath":"a"})", ""},
      {"escaped_nul_in_value", "fs_stat", R"({"relPath":"a\u0000"})", ""},
      {"escaped_quote_then_nul_value", "fs_stat", R"({"k\"":"\u0000","relPath":"a"})", ""},
      {"escaped_backslash_before_u", "fs_stat", R"({"a\\u0000":1})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<void> r = check_bridge_request(c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// The key check as it first was, one character at a time: the reference the faster scan (which
// skips runs of plain characters) is held to.
bool reference_keys_are_clean(std::string_view text) {
  auto hex4 = [&](std::size_t at, unsigned& v) {
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    bool bad = false;
    bool high = false;
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') {
      unsigned v = 0;
      if (text[j] == '\\' && j + 5 < text.size() && text[j + 1] == 'u' && hex4(j + 2, v)) {
        if (v == 0) bad = true;
        if (v >= 0xD800 && v <= 0xDBFF) {
          if (high) bad = true;
          high = true;
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          if (!high) bad = true;
          high = false;
        } else {
          if (high) bad = true;
          high = false;
        }
        j += 6;
        continue;
      }
      if (high) bad = true;
      high = false;
      if (text[j] == '\0') bad = true;
      j += text[j] == '\\' ? 2 : 1;
    }
    if (high) bad = true;
    std::size_t k = j + 1;
    while (k < text.size() &&
           (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r'))
      ++k;
    if (bad && k < text.size() && text[k] == ':') return false;
    i = j + 1;
  }
  return true;
}

// The key check refuses exactly what the one-character-at-a-time form refused: texts made of
// the pieces that matter to it (quotes, backslashes, escapes of U+0000 and of surrogates, colons,
// white space, long plain runs) in random order, and what real callers send.
TEST(BridgeRequest, KeyCheckRefusesWhatTheCharacterScanRefused) {
  using platform::gtk::check_bridge_request;
  const std::string_view kPieces[] = {"\"",      "\\",
                                      ":",       " ",
                                      "\n",      "{",
                                      "}",       ",",
                                      "a",       "u",
                                      "0",       "d800",
                                      "\\u0000", "\\ud800",
                                      "\\udc00", "\\uDBFF",
                                      "\\u00e9", "\\ud83d\\ude00",
                                      "\\u12",   "\\\\",
                                      "\\\"",    "abcdefghijklmnop",
                                      "\\u",     "\\x",
                                      "\t"};
  std::mt19937 rng(1234);
  std::vector<std::string> texts = {
      R"({"relPath":"docs/a.txt","write":{"offset":0,"new_bytes_b64":")" + std::string(70000, 'Q') +
          R"("}})",
      R"({"a\u0000":1,"b":")" + std::string(5000, 'x') + R"("})",
      R"({"b":")" + std::string(5000, 'x') + R"(","\ud800":1})",
      R"({"text":"1\t| line\n2\t| \"quoted\" \\ path\n","k\u0000":0})",
      "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-\"\\u0000\"\n+ok\n"};
  for (int n = 0; n < 60000; ++n) {
    std::string t;
    const int count = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) t += kPieces[rng() % std::size(kPieces)];
    texts.push_back(std::move(t));
  }
  int refused = 0;
  for (const std::string& text : texts) {
    const bool reference_refuses = !reference_keys_are_clean(text);
    Result<void> r = check_bridge_request("fs_stat", text);
    const bool refuses = !r && r.error().message == "bridge: an argument key is not valid text";
    ASSERT_EQ(refuses, reference_refuses) << text;
    refused += refuses ? 1 : 0;
  }
  EXPECT_GT(refused, 100); // the corpus reaches the refusals, not only the admissions
}

} // namespace
} // namespace lm
