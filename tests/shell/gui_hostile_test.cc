// A hostile page of the application's own origin, in a test build of the shell whose embedded
// table is tests/shell/hostile/: each attack on the shell's edge is run in the page (or in the
// frames and workers it opens) and must fail closed. Loopback HTTP stands in for foreign and
// admitted hosts. Beside it, what another local user could read of the program: its command line
// and the web view's stored data.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "lm-core/deploy_settings.h"
#include "lm-path/components.h"
#include "platform/navigation_policy.h"
#include "src/app/app_definition.h"
#include "src/capability/fs_path_scope.h"
#include "src/commands/env_config.h"
#include "src/fs/digest.h"
#include "src/window_state/window_state.h"
#include "tests/shell/gui_fixture.h"
#include "tests/shell/loopback_http.h"
#include "tests/shell/loopback_listener.h"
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
    ASSERT_TRUE(wait_ready("main")) << ended();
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

// The page's loads of an address its policy does not allow never leave the web view, by any
// road, the ones WebKit does not ask the policy about included (a preconnection arrives as a
// bare connection): WebKit's own loader refuses them by the policy's rules. What the policy does
// allow still goes out: an image over https: reaches its listener (as a TLS handshake).
TEST_F(HostilePage, LoadsThePolicyDoesNotAllowNeverReachALoopbackListener) {
  start_hostile();
  test::LoopbackListener listener;
  test::LoopbackListener tls;
  ASSERT_TRUE(listener.listening() && tls.listening());
  const std::string target = "http://127.0.0.1:" + std::to_string(listener.port());
  const std::string allowed = "https://127.0.0.1:" + std::to_string(tls.port()) + "/allowed.png";
  json::Value out =
      attack("outsideThePolicy", json::quote(target) + ", [], " + json::quote(allowed), 30000);
  ASSERT_TRUE(out.is_object()) << out;
  EXPECT_EQ(out["sameOrigin"], json::parse_strict(R"({"ok":200})").value())
      << "the application's own origin stays reachable";
  // A preconnection may come first and send nothing; the image's own connection is a handshake.
  const auto handshake_seen = [&] {
    const auto seen = tls.seen();
    return std::any_of(seen.begin(), seen.end(),
                       [](const std::string& first) { return first.starts_with("\x16\x03"); });
  };
  ASSERT_TRUE(shell_->run_until([&] { return !tls.seen().empty(); }, 10000))
      << "the image the policy allows was never asked for";
  EXPECT_TRUE(shell_->run_until(handshake_seen, 30000))
      << "no TLS handshake among " << tls.seen().size() << " connections";
  pump(1500);
  EXPECT_EQ(listener.seen(), std::vector<std::string>{}) << json::write(out);
  expect_page_and_bridge_intact("loads outside the policy");
}

// The same in a network namespace of the test's own (ctest shell_hostile_own_network), on
// loopback port 80: where http://ipc.localhost leads, a source the policy names that the program
// answers itself, and where the imports of the application's own worklet modules go.
class HostileNetwork : public HostilePage {};

TEST_F(HostileNetwork, NothingOfTheIpcHostOrOfAWorkletsImportsReachesLoopbackPort80) {
  const char* own = std::getenv("LM_TEST_OWN_NETWORK");
  if (own == nullptr || std::string_view(own) != "1")
    GTEST_SKIP() << "runs in a network namespace of its own: ctest -R shell_hostile_own_network";
  test::LoopbackListener listener(80);
  ASSERT_TRUE(listener.listening()) << "port 80 of the namespace's loopback";
  start_hostile();
  json::Value ipc = attack("outsideThePolicy",
                           "'http://ipc.localhost', ['/worklet-ipc.js', '/worklet-loopback.js'], "
                           "null",
                           30000);
  ASSERT_TRUE(ipc.is_object()) << ipc;
  json::Value loopback = attack("outsideThePolicy", "'http://127.0.0.1', [], null", 30000);
  ASSERT_TRUE(loopback.is_object()) << loopback;
  for (const json::Value& w : ipc["worklets"]) {
    EXPECT_TRUE(w.contains("err")) << "a module whose import is refused does not load: " << w;
  }
  EXPECT_EQ(ipc["sameOrigin"], json::parse_strict(R"({"ok":200})").value());
  pump(1500);
  EXPECT_EQ(listener.seen(), std::vector<std::string>{})
      << json::write(ipc) << " " << json::write(loopback);
  expect_page_and_bridge_intact("loads of loopback port 80");
}

// The page may write the configuration folder (the file-system scope grants it), and so the
// window-state file: a planted full-screen, frameless main window does not come back so. The
// main window opens with its frame, not full screen, within the monitor's work area.
TEST_F(HostilePage, APlantedFullScreenStateDoesNotTakeTheScreenWithTheMainWindow) {
  start_hostile();
  auto folders = app::resolve_app_folders("org.loamstead.test.hostile" + std::to_string(getpid()));
  ASSERT_TRUE(folders);
  const fs::path state_file = folders->config / std::string(app::kWindowStateFileName);
  json::Value planted = attack("plantWindowState", json::quote(state_file.string()));
  ASSERT_TRUE(planted["written"].contains("ok")) << planted;
  ASSERT_TRUE(planted["read"].contains("ok")) << planted;
  pump(1500);
  // The program ends; the window-state plugin writes only what changed, so the planted state is
  // what the next start finds.
  shell_.reset();
  application_.reset();
  std::ifstream in(state_file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(text.find(R"("fullscreen":true)"), std::string::npos) << text;

  start_hostile();
  pump(1500);
  auto shown = shell_->windows().geometry("main");
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->fullscreen);
  EXPECT_TRUE(shown->decorated);
  EXPECT_TRUE(shown->visible);
  const auto monitors = shell_->windows().monitors();
  ASSERT_FALSE(monitors.empty());
  const auto& m = monitors.front();
  const std::uint32_t room_w = m.work_width > 0 ? m.work_width : m.width;
  const std::uint32_t room_h = m.work_height > 0 ? m.work_height : m.height;
  EXPECT_LT(shown->width, room_w) << "room is left for the frame";
  EXPECT_LT(shown->height, room_h);
  EXPECT_EQ(attack("bridgeWorks"), true);
  shell_.reset();
  application_.reset();
  fs::remove(state_file);
}

// Each axis up to 16384 is accepted from the page, but two hoist windows that large would have
// the web view draw surfaces of a gibibyte each and hold the window thread for seconds: each is
// fitted to the monitor's work area, and the page's calls are answered on.
TEST_F(HostilePage, HoistWindowsOfTheLargestAcceptedSizeAreFittedToTheMonitor) {
  start_hostile();
  json::Value out = attack("hugeHoists", "", 60000);
  ASSERT_TRUE(out.is_object()) << out;
  for (const char* step : {"huge-1", "huge-2", "resize"}) {
    EXPECT_EQ(out[step], json::parse_strict(R"({"ok":null})").value()) << step;
  }
  EXPECT_TRUE(out["bridge"].contains("ok"));
  const auto monitors = shell_->windows().monitors();
  ASSERT_FALSE(monitors.empty());
  const auto& m = monitors.front();
  const std::uint32_t room_w = m.work_width > 0 ? m.work_width : m.width;
  const std::uint32_t room_h = m.work_height > 0 ? m.work_height : m.height;
  for (const char* label : {"hoist-huge-1", "hoist-huge-2"}) {
    SCOPED_TRACE(label);
    auto g = shell_->windows().geometry(label);
    ASSERT_TRUE(g);
    EXPECT_GE(g->width, 1u);
    EXPECT_LE(g->width, room_w);
    EXPECT_LE(g->height, room_h);
  }
  EXPECT_EQ(attack("bridgeWorks"), true);
  EXPECT_EQ(invoke("main", "rdp_hoist_close_all", "{}"), "ok 2");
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
    EXPECT_EQ(test::open_to_others(root), std::vector<std::string>{}) << root;
  }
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
  const long before = test::status_kb("VmHWM");
  json::Value out = attack("bytesInFlight", json::write(p), 240000);
  const long after = test::status_kb("VmHWM");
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

} // namespace
} // namespace lm
