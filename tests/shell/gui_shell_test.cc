// The real GTK shell under Xvfb: the bridge from the placeholder page, the asset scheme, window
// closing, events and scripts, what a page of a foreign origin can reach, the program's page
// telling the user that its web content runs without the sandbox, and the program ending, saying
// why, when its web content cannot start.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/unique_fd.h"
#include "lm-path/components.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/linux/allocator.h"
#include "platform/linux/linux_platform.h"
#include "platform/web_assets.h"
#include "src/app/app_definition.h"
#include "src/app/run.h"
#include "src/build_env/build_env.h"
#include "src/commands/env_config.h"
#include "src/fs/digest.h"
#include "tests/shell/gui_fixture.h"
#include "tests/shell/loopback_http.h"
#include "tests/support/child_process.h"
#include "tests/support/session_sandbox.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace lm {
namespace {

using platform::gtk::GtkShell;

using test::Child;
using test::GuiShell;

// A script asked of a window whose page has not been shown yet (the screenshot mode asks from
// the start) runs in that page once it is there: not in the blank page the first load replaces,
// whose calls WebKit never answers.
TEST_F(GuiShell, AScriptAskedBeforeTheFirstPageRunsInThatPage) {
  launch();
  auto where = js("main", "return location.href;", 30000);
  ASSERT_TRUE(where) << where.error().message;
  EXPECT_EQ(*where, R"("lm-app://localhost/index.html")");
  // Asked again once the page is there, the call runs at once as it always has.
  ASSERT_TRUE(wait_ready("main")) << ended();
  auto again = js("main", "return document.documentElement.dataset.lmState;");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, R"("ready")");
}

// A window that goes before its first page is shown answers the scripts waiting for that page,
// each with why, rather than leaving them waiting for good.
TEST_F(GuiShell, ScriptsWaitingForAPageAreAnsweredWhenItsWindowCloses) {
  launch();
  auto first = std::make_shared<std::optional<Result<std::string>>>();
  auto second = std::make_shared<std::optional<Result<std::string>>>();
  shell_->call_in_page("main", "return 1;", [first](Result<std::string> r) { *first = r; });
  shell_->call_in_page("main", "return 2;", [second](Result<std::string> r) { *second = r; });
  ASSERT_TRUE(shell_->windows().request_close("main"));
  ASSERT_TRUE(platform::gtk::GtkShell::run_until(
      [&] { return first->has_value() && second->has_value(); }, 10000))
      << "the waiting scripts were answered";
  for (const auto& answer : {*first, *second}) {
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().code, ErrorCode::kNotFound);
    EXPECT_EQ(answer->error().message, "the window labelled main closed before its page was shown");
  }
}

TEST_F(GuiShell, ThePageCallsCommandsThroughTheBridgeAndEachPromiseSettlesWithItsAnswer) {
  start();
  const std::string env = app::env_config(kEnvironment);
  struct Case {
    std::string_view name, cmd, args, want;
  };
  const std::string env_ok = "ok " + env;
  const Case kCases[] = {
      {"sync_command", "get_env_config", "{}", env_ok},
      {"arguments_checked", "fs_stat", "{}",
       R"(err "invalid args `relPath` for command `fs_stat`: command fs_stat missing required key relPath")"},
      {"unknown_command", "get_env_configs", "{}", R"(err "command get_env_configs not found")"},
      {"plugin_outside_the_capability", "plugin:nothing|x", "{}",
       R"(err "Command plugin:nothing|x not allowed by ACL")"},
      {"async_command_answered_from_a_worker", "rdp_hoist_resize", R"({"hoistId":"h1","w":10})",
       R"(err "invalid args `h` for command `rdp_hoist_resize`: command rdp_hoist_resize missing required key h")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke("main", c.cmd, c.args), c.want);
  }
  auto shown = js("main", "return window.__LM_ENV__;");
  ASSERT_TRUE(shown);
  auto shown_value = json::parse_relaxed(*shown);
  ASSERT_TRUE(shown_value);
  EXPECT_EQ(*shown_value, *json::parse_relaxed(app::env_config(kEnvironment)))
      << "the placeholder page showed get_env_config's answer";

  // Many calls in flight at once, sync and async mixed: every promise gets its own answer.
  auto many = js("main", R"(
    const calls = [];
    for (let i = 0; i < 24; i++) {
      const cmd = i % 2 ? 'get_env_config' : 'rdp_end_session';
      const args = i % 2 ? {} : { authToken: 't', sessionId: 's' + i };
      calls.push(window.__LM_IPC__.invoke(cmd, args).then(v => 'ok:' + typeof v, e => 'err:' + e));
    }
    return Promise.all(calls);)");
  ASSERT_TRUE(many);
  auto list = json::parse_relaxed(*many);
  ASSERT_TRUE(list && list->is_array());
  ASSERT_EQ(list->size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    std::string want = i % 2
                           ? "ok:object"
                           : "err:invalid args `endReason` for command `rdp_end_session`: command "
                             "rdp_end_session missing required key endReason";
    EXPECT_EQ((*list)[i].get<std::string>(), want) << i;
  }
}

TEST_F(GuiShell, InASmallWindowThePageScrollsAndSaysEachStatusInWords) {
  start([](platform::AppContext& context) {
    context.config.windows[0].width = 420;
    context.config.windows[0].height = 300;
  });
  auto scrolled = js("main", R"(
    const el = document.scrollingElement;
    const before = [el.scrollHeight > window.innerHeight, el.scrollTop];
    window.scrollTo(0, el.scrollHeight);
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return [before[0], before[1], el.scrollTop > 0,
            el.scrollTop + window.innerHeight >= el.scrollHeight - 1];)");
  ASSERT_TRUE(scrolled) << scrolled.error().message;
  EXPECT_EQ(*scrolled, "[true,0,true,true]") << "taller than the window, scrolled to its end";

  auto statuses = js("main", R"(
    return ['bridge', 'device-factor', 'paired-folder'].map((id) => {
      const el = document.getElementById(id);
      const word = el.querySelector('.status');
      return [id, el.className, word ? word.textContent : null];
    });)");
  ASSERT_TRUE(statuses) << statuses.error().message;
  auto parsed = json::parse_relaxed(*statuses);
  ASSERT_TRUE(parsed && parsed->is_array()) << *statuses;
  for (const auto& entry : *parsed) {
    SCOPED_TRACE(json::write(entry));
    const std::string cls = entry[1].get<std::string>();
    ASSERT_TRUE(cls == "ok" || cls == "error");
    ASSERT_TRUE(entry[2].is_string()) << "no status word";
    EXPECT_EQ(entry[2].get<std::string>(), cls == "ok" ? "OK" : "Error");
  }
}

// A task on one of the application's queues (files, keys) that holds the queue from its start
// until release() (or its end), so that the commands posted after it wait, however fast the
// machine is.
class QueueHold {
public:
  explicit QueueHold(SerialQueue& queue) {
    queue.post([state = state_] {
      std::unique_lock lock(state->mutex);
      state->started = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
    });
  }
  ~QueueHold() { release(); }
  QueueHold(const QueueHold&) = delete;
  QueueHold& operator=(const QueueHold&) = delete;

  // Whether the hold has begun on the queue's thread, waiting up to `patience` for it.
  bool wait_started(std::chrono::milliseconds patience) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, patience, [&] { return state_->started; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The arguments of bind_paired_root for a folder.
std::string bind_args(const std::string& folder) {
  json::Value args = json::Value::object();
  args["metadata"] = {{"root_path", folder},
                      {"root_fingerprint", fs::sha256_hex(path::normalized_root_text(folder))},
                      {"pairing_id", "gui"}};
  return json::write(args);
}

// The digest is taken on the file queue, not on the window's thread: while the queue is held,
// the page's fs_stat waits and a later call is answered; once let go, fs_stat answers with the
// digest of the whole file. Order and outcome only: how long the main loop may stall during a
// digest is measured by bench/file_queue_bench.
TEST_F(GuiShell, AWholeFileDigestRunsOffTheWindowsThreadWhileOtherCallsAreAnswered) {
  start();
  test::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  std::string bytes;
  for (int i = 0; bytes.size() < (std::size_t{4} << 20); ++i) bytes += std::to_string(i) + '\n';
  std::ofstream(root + "/big.bin", std::ios::binary) << bytes;
  const std::string bound = invoke("main", "bind_paired_root", bind_args(root));
  ASSERT_TRUE(bound.starts_with("ok ")) << bound;

  // Generous limits: they only keep a broken shell from hanging the test.
  constexpr int kPatienceMs = 60000;
  QueueHold hold(application_->file_queue());
  // The queue's thread holds it before the page calls: on a busy machine that thread may be slow
  // to run.
  ASSERT_TRUE(hold.wait_started(std::chrono::milliseconds(kPatienceMs)));
  auto first = js("main", R"(
    const ipc = window.__LM_IPC__;
    window.lmOrder = [];
    window.lmStat = ipc.invoke('fs_stat', { relPath: 'big.bin' })
      .then(r => { window.lmOrder.push('fs_stat'); return r; });
    await ipc.invoke('get_env_config', {});
    window.lmOrder.push('get_env_config');
    return window.lmOrder;)",
                  kPatienceMs);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, R"(["get_env_config"])")
      << "another call is answered while fs_stat waits on the file queue";

  hold.release();
  auto out = js("main", R"(
    const r = await window.lmStat;
    return { order: window.lmOrder, sha256: r.sha256, size: r.size };)",
                kPatienceMs);
  ASSERT_TRUE(out) << out.error().message;
  auto v = json::parse_strict(*out);
  ASSERT_TRUE(v) << *out;
  EXPECT_EQ((*v)["order"], json::Value::array({"get_env_config", "fs_stat"}));
  EXPECT_EQ((*v)["size"], static_cast<std::uint64_t>(bytes.size()));
  EXPECT_EQ((*v)["sha256"], fs::sha256_hex(bytes)) << "the digest of the whole file";
}

// The device factor's commands (a keyring prompt the user takes a minute over, a TPM's slow key
// creation) run on the key queue: while it is held, the window's own calls and the file commands
// are answered; once let go, the device factor answers (its key or why there is none).
TEST_F(GuiShell, DeviceFactorCallsRunOffTheWindowsThreadWhileOtherCallsAreAnswered) {
  start();
  constexpr int kPatienceMs = 60000;
  QueueHold hold(application_->key_queue());
  ASSERT_TRUE(hold.wait_started(std::chrono::milliseconds(kPatienceMs)));
  auto first = js("main", R"(
    const ipc = window.__LM_IPC__;
    window.lmOrder = [];
    const settled = (name, p) => p.then(() => name, () => name).then(n => { window.lmOrder.push(n); });
    window.lmKey = settled('device_factor_public_key', ipc.invoke('device_factor_public_key', {}));
    await settled('get_env_config', ipc.invoke('get_env_config', {}));
    await settled('fs_stat', ipc.invoke('fs_stat', { relPath: '' }));
    return window.lmOrder;)",
                  kPatienceMs);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, R"(["get_env_config","fs_stat"])")
      << "the window's calls and the file commands are answered while the key queue is held";
  hold.release();
  auto out = js("main", "await window.lmKey; return window.lmOrder;", kPatienceMs);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, R"(["get_env_config","fs_stat","device_factor_public_key"])");
}

// A call answered on a worker thread after its window and the shell have gone (the user closed
// the program while the keyring prompt was open) is dropped: nothing of the gone shell is touched.
TEST_F(GuiShell, AnAnswerThatComesAfterTheShellHasGoneIsDropped) {
  start();
  constexpr int kPatienceMs = 60000;
  auto hold = std::make_unique<QueueHold>(application_->key_queue());
  ASSERT_TRUE(hold->wait_started(std::chrono::milliseconds(kPatienceMs)));
  // Calls are taken in the order they are made: once the later one is answered, the device
  // factor's call waits on the key queue, behind the hold.
  auto asked = js("main", R"(
    window.lmKey = window.__LM_IPC__.invoke('device_factor_public_key', {}).catch(() => null);
    await window.__LM_IPC__.invoke('get_env_config', {});
    return true;)");
  ASSERT_TRUE(asked) << asked.error().message;
  shell_.reset();
  hold->release();
  QueueHold after(application_->key_queue());
  ASSERT_TRUE(after.wait_started(std::chrono::milliseconds(kPatienceMs)))
      << "the held call was answered and the queue went on";
  after.release();
  application_.reset();
}

// With the allocator kept for large requests, the window's process gives the memory of large
// calls back once they stop, as lm-invoke does, and does not sit on tens of megabytes after them.
// What the allocator still held is what giving its memory back now frees (the web engine's own
// heaps, which it leaves alone, are measured in neither reading).
TEST_F(GuiShell, TheMemoryOfLargeCallsIsGivenBackOnceTheyStop) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  // The allocator and the shell as the program sets them up.
  platform::use_large_request_allocator();
  configure_builder_ = [](platform::gtk::GtkShellBuilder& builder) {
    builder.give_back_memory_after_large_calls(platform::kLargeRequestBytes,
                                               platform::give_back_free_memory);
  };
  start();
  // Calls near the bridge's limit, refused by the command once their arguments are read (no
  // folder is paired): each is copied, checked and parsed on its way in, and then freed.
  auto answers = js("main", R"(
    const big = 'A'.repeat(7 << 20);
    const out = [];
    for (let i = 0; i < 3; i++) {
      out.push(await window.__LM_IPC__.invoke('fs_write_range', { relPath: 'big.bin',
        write: { offset: 0, old_length: 0, new_bytes_b64: big, if_match_sha256: '' } })
        .then(() => 'answered', e => 'refused'));
    }
    return out;)",
                    60000);
  ASSERT_TRUE(answers) << answers.error().message;
  EXPECT_EQ(*answers, R"(["refused","refused","refused"])");
  shell_->run_until([] { return false; }, 3000);
  const long kept = test::status_kb("RssAnon");
  platform::give_back_free_memory();
  const long given_back_now = kept - test::status_kb("RssAnon");
  EXPECT_LT(given_back_now, 2048) << "KiB the allocator still held once the calls had stopped";
}

TEST_F(GuiShell, FileCommandsAnswerInTheOrderOfTheCallsSoAReadSeesTheWriteBeforeIt) {
  start();
  test::TempDir tmp;
  const std::string root = std::filesystem::canonical(tmp.path()).string();
  ASSERT_TRUE(invoke("main", "bind_paired_root", bind_args(root)).starts_with("ok "));
  json::Value paths = json::Value::object();
  paths["plugin"] = root + "/by-plugin.txt";
  // Nothing is awaited between the calls: each read must see the write made just before it.
  auto out = js("main", "const p = " + json::write(paths) + ";" + R"(
    const ipc = window.__LM_IPC__;
    const empty = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
    const calls = [];
    for (let i = 0; i < 20; i++) {
      const bytes = btoa('v' + i);
      calls.push(ipc.invoke('fs_write_range', { relPath: 'f' + i + '.txt',
        write: { offset: 0, old_length: 0, new_bytes_b64: bytes, if_match_sha256: empty } }));
      calls.push(ipc.invoke('fs_read_range', { relPath: 'f' + i + '.txt', range: { offset: 0 } })
        .then(r => atob(r.bytes_base64)));
    }
    calls.push(ipc.invoke('plugin:fs|write_file', { path: p.plugin, data: [104, 105] }));
    calls.push(ipc.invoke('fs_read_range', { relPath: 'by-plugin.txt', range: { offset: 0 } })
      .then(r => atob(r.bytes_base64)));
    const all = await Promise.allSettled(calls);
    return all.map(s => s.status === 'fulfilled' ? s.value : 'rejected: ' + JSON.stringify(s.reason));)",
                30000);
  ASSERT_TRUE(out) << out.error().message;
  auto v = json::parse_strict(*out);
  ASSERT_TRUE(v && v->is_array()) << *out;
  ASSERT_EQ(v->size(), 42u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ((*v)[static_cast<std::size_t>(2 * i + 1)], "v" + std::to_string(i)) << *out;
  }
  EXPECT_EQ((*v)[41], "hi") << "a plugin write and a paired-folder read keep their order";
}

TEST_F(GuiShell, TheAssetSchemeServesTheTableWithThePolicyOnDocumentsAndScriptsOnly) {
  start();
  auto r = js("main", R"(
    const targets = ['/', location.origin, '/settings', '/fonts/', '/rdp/hoist.html?session=s1&hoist=h1',
                     '/app.js', '/loamstead-icon.png', '/style.css'];
    const out = [];
    for (const t of targets) {
      const res = await fetch(t);
      const body = new Uint8Array(await res.arrayBuffer());
      out.push([t, res.status, res.headers.get('content-type'), res.headers.get('content-security-policy'),
                body.length]);
    }
    return out;)");
  ASSERT_TRUE(r) << r.error().message;
  auto rows = json::parse_relaxed(*r);
  ASSERT_TRUE(rows && rows->is_array());
  platform::AssetStore store(web::embedded_assets());
  auto size_of = [&](std::string_view path) { return store.find(path)->unpacked_size; };
  const std::string csp = app::content_security_policy();
  struct Want {
    std::string_view served, type;
    bool policy;
  };
  const Want kWant[] = {
      {"/index.html", "text/html; charset=utf-8", true},
      {"/index.html", "text/html; charset=utf-8", true},
      {"/index.html", "text/html; charset=utf-8", true},
      {"/index.html", "text/html; charset=utf-8", true},
      {"/index.html", "text/html; charset=utf-8", true},
      {"/app.js", "text/javascript; charset=utf-8", true},
      {"/loamstead-icon.png", "image/png", false},
      {"/style.css", "text/css; charset=utf-8", false},
  };
  ASSERT_EQ(rows->size(), std::size(kWant));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    SCOPED_TRACE(row[0].get<std::string>());
    EXPECT_EQ(row[1], 200);
    EXPECT_EQ(row[2], std::string(kWant[i].type));
    if (kWant[i].policy) {
      EXPECT_EQ(row[3], csp);
    } else {
      EXPECT_TRUE(row[3].is_null()) << row[3];
    }
    EXPECT_EQ(row[4].get<std::size_t>(), size_of(kWant[i].served));
  }
}

TEST_F(GuiShell, ClosingMainClosesItsHoistWindowsAndTheLastCloseEndsTheLoop) {
  start();
  platform::WindowHost& windows = shell_->windows();
  platform::WindowSpec hoist{"hoist-s1", "rdp/hoist.html?session=s1&hoist=s1", "Remote window", 640,
                             480};
  ASSERT_TRUE(windows.create(hoist));
  ASSERT_TRUE(windows.create({"hoist", "index.html", "Not a hoist window", 320, 200}));
  auto taken = windows.create(hoist);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, ErrorCode::kConflict);
  auto absolute = windows.create({"hoist-x", "https://example.com/", "x", 100, 100});
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error().code, ErrorCode::kInvalidArgument);
  EXPECT_EQ(windows.set_size("hoist-none", 10, 10, true).error().code, ErrorCode::kNotFound);
  ASSERT_TRUE(windows.set_size("hoist-s1", 700, 500, true));

  // The hoist page is the entry page under its own address, and it keeps the bridge.
  ASSERT_TRUE(wait_ready("hoist-s1"));
  EXPECT_EQ(shell_->page_url("hoist-s1"), "lm-app://localhost/rdp/hoist.html?session=s1&hoist=s1");
  EXPECT_EQ(invoke("hoist-s1", "get_env_config", "{}").substr(0, 3), "ok ");

  ASSERT_TRUE(windows.request_close("main"));
  ASSERT_TRUE(shell_->run_until(
      [&] { return windows.labels() == std::vector<std::string>{"hoist"}; }, 5000))
      << "main and hoist-s1 go, the window labelled \"hoist\" stays";
  EXPECT_FALSE(shell_->finished());
  ASSERT_TRUE(windows.request_close("hoist"));
  EXPECT_TRUE(shell_->run_until([&] { return shell_->finished(); }, 5000));
  EXPECT_EQ(windows.request_close("hoist").error().code, ErrorCode::kNotFound);
}

TEST_F(GuiShell, EventsAndScriptsReachThePagesAndNativeListeners) {
  start();
  ASSERT_TRUE(js("main", "window.__got = []; window.__LM_IPC__.listen('deep-link-received', e => "
                         "window.__got.push(e.payload)); return true;"));
  std::vector<std::string> native;
  shell_->listen("deep-link-received",
                 [&](std::string_view payload) { native.emplace_back(payload); });
  shell_->events().emit("deep-link-received", R"([ "loamstead://nav/settings?tab=2" ])");
  shell_->events().emit("deep-link-received", "alert(1)"); // not JSON: never reaches a page
  shell_->events().eval_script("main", "window.__evaluated = 6 * 7;");
  ASSERT_TRUE(shell_->run_until([&] { return !native.empty(); }, 3000));
  EXPECT_EQ(native, (std::vector<std::string>{R"(["loamstead://nav/settings?tab=2"])"}));
  std::string got;
  shell_->run_until(
      [&] {
        auto r = js("main", "return [window.__got, window.__evaluated];");
        got = r ? *r : "";
        return got != R"([[],null])";
      },
      3000);
  EXPECT_EQ(got, R"([[["loamstead://nav/settings?tab=2"]],42])");
}

class ForeignOrigin : public GuiShell {
protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "evil.html") << R"(<!doctype html><script>
      (async function () {
        const out = { ipc: typeof window.__LM_IPC__ };
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lm_ipc;
        out.channel = !!h;
        if (h) {
          for (const token of [undefined, 'guess']) {
            try { out.answer = await h.postMessage({ token: token, cmd: 'get_env_config', args: '{}' }); }
            catch (e) { out.refused = String(e && e.message || e); }
          }
        }
        try { out.parent = typeof window.parent.__LM_IPC__; } catch (e) { out.parent = 'blocked'; }
        await fetch('/report?' + encodeURIComponent(JSON.stringify(out)));
      })();
    </script>)";
    origin_ = test::start_loopback_http(server_, dir_.path());
    ASSERT_FALSE(origin_.empty()) << "the loopback HTTP server did not start";
  }

  bool requested(std::string_view path_prefix) {
    for (const auto& l : server_->lines()) {
      if (l.starts_with("GET " + std::string(path_prefix))) return true;
    }
    return false;
  }

  test::TempDir dir_;
  std::unique_ptr<Child> server_;
  std::string origin_;
};

TEST_F(ForeignOrigin, TopLevelNavigationOffTheApplicationOriginIsRefused) {
  start();
  ASSERT_TRUE(
      js("main", "location.href = " + json::quote(origin_ + "/evil.html") + "; return true;"));
  shell_->run_until([] { return false; }, 1500);
  EXPECT_EQ(shell_->page_url("main"), "lm-app://localhost/index.html");
  EXPECT_FALSE(requested("/evil.html")) << "the foreign page was never fetched";
  EXPECT_EQ(invoke("main", "get_env_config", "{}").substr(0, 3), "ok ")
      << "the application page still works";
}

TEST_F(ForeignOrigin, AForeignFrameInsideAnApplicationPageCannotCallTheProgramsCommands) {
  // A policy that lets the frame load at all, so the bridge itself is what stops it.
  std::string origin = origin_;
  start([origin](platform::AppContext& c) {
    std::string& csp = c.config.security.csp;
    csp.replace(csp.find("frame-src 'self'"), 16, "frame-src 'self' " + origin);
  });
  test::CapturingSink logs;
  ASSERT_TRUE(js("main", "const f = document.createElement('iframe'); f.src = " +
                             json::quote(origin_ + "/evil.html") +
                             "; document.body.append(f); return true;"));
  ASSERT_TRUE(shell_->run_until([&] { return requested("/report"); }, 8000))
      << "the foreign frame reported";
  std::string report;
  for (const auto& l : server_->lines()) {
    if (l.starts_with("GET /report?")) report = l.substr(12);
  }
  std::string decoded;
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (report[i] == '%' && i + 2 < report.size()) {
      decoded += static_cast<char>(std::stoi(report.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += report[i];
    }
  }
  auto out = json::parse_relaxed(decoded);
  ASSERT_TRUE(out && out->is_object()) << decoded;
  EXPECT_EQ((*out)["ipc"], "undefined") << "no bridge object in a foreign frame";
  EXPECT_EQ((*out)["parent"], "blocked");
  EXPECT_FALSE(out->contains("answer")) << decoded;
  if ((*out)["channel"] == true) {
    EXPECT_EQ((*out)["refused"],
              "bridge: calls are admitted only from the application's own pages");
    int refusals = 0;
    for (const auto& e : logs.events()) {
      if (e.field("message") == "bridge call refused") ++refusals;
    }
    EXPECT_EQ(refusals, 2);
  }

  // The frame's origin is one frames may load from, yet the top frame still cannot go there.
  ASSERT_TRUE(
      js("main", "location.href = " + json::quote(origin_ + "/evil.html?top") + "; return true;"));
  shell_->run_until([&] { return requested("/evil.html?top"); }, 3000);
  shell_->run_until([] { return false; }, 1000);
  EXPECT_EQ(shell_->page_url("main"), "lm-app://localhost/index.html");
  EXPECT_EQ(invoke("main", "get_env_config", "{}").substr(0, 3), "ok ");
}

TEST(Program, StartsShowsTheEnvironmentFromTheBridgeAndSavesAScreenshot) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "GUI tests run under scripts/with-test-services.sh";
  const std::string dir = std::string(LM_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(dir);
  const std::string png = dir + "/main-window.png";
  std::filesystem::remove(png);
  std::filesystem::remove(png + ".txt");
  // A session of its own: no other test's instance or saved window state is met.
  test::SessionSandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  std::vector<std::string> child_env = sandbox.env();
  child_env.push_back("LOAMSTEAD_SCREENSHOT=" + png);
  Child program({LM_LOAMSTEAD_EXE}, child_env);
  ASSERT_TRUE(program.started());
  auto status = program.wait(std::chrono::seconds(40));
  ASSERT_TRUE(status.has_value()) << "the program did not close after its screenshot";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(program.lines(), (std::vector<std::string>{"screenshot saved: " + png,
                                                       "page text saved: " + png + ".txt"}));

  std::ifstream in(png, std::ios::binary);
  std::string head(24, '\0');
  in.read(head.data(), 24);
  ASSERT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(head[at])) << 24) |
           (std::uint32_t(std::uint8_t(head[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(head[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(head[at + 3]));
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 800u);

  std::ifstream text_in(png + ".txt");
  std::string text((std::istreambuf_iterator<char>(text_in)), std::istreambuf_iterator<char>());
  const json::Generic env = *json::parse_relaxed(app::env_config(app::build_environment_name()));
  EXPECT_NE(text.find("connected"), std::string::npos) << text;
  EXPECT_NE(text.find(env["API_BASE_URL"].get<std::string>()), std::string::npos) << text;
  EXPECT_NE(text.find(env["GOOGLE_CLIENT_ID"].get<std::string>()), std::string::npos) << text;
}

// An Xvfb of the test's own without a socket file (see test::start_abstract_only_xvfb).
void start_abstract_only_xvfb(std::unique_ptr<Child>& xvfb, std::string& number) {
  number = test::start_abstract_only_xvfb(xvfb, 300, "1280x900x24");
  ASSERT_FALSE(number.empty()) << "Xvfb did not start on a free display";
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + number)) << "a socket file exists";
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A socket file at `path` where a display's would be: bound but not listening (every connection
// is refused), or taking each connection and closing it at once (a display that ends every
// client's handshake). Removed again at the end.
class DisplaySocketFile {
public:
  enum class Peer { kRefuses, kHangsUp };

  DisplaySocketFile(std::string path, Peer peer) : path_(std::move(path)) {
    if (!std::filesystem::exists("/tmp/.X11-unix") && ::mkdir("/tmp/.X11-unix", 01777) == 0)
      ::chmod("/tmp/.X11-unix", 01777);
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd_ || path_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    bound_ = true;
    if (peer == Peer::kRefuses) return;
    if (::listen(fd_.get(), 16) != 0) return;
    hanging_up_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) ::close(client);
      }
    });
  }
  ~DisplaySocketFile() {
    stop_ = true;
    if (hanging_up_.joinable()) hanging_up_.join();
    if (bound_) ::unlink(path_.c_str());
  }
  DisplaySocketFile(const DisplaySocketFile&) = delete;
  DisplaySocketFile& operator=(const DisplaySocketFile&) = delete;

  bool ready() const { return bound_; }

private:
  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread hanging_up_;
};

// The program with LOAMSTEAD_SCREENSHOT on display `number`: its exit status (nullopt while it
// still runs after `limit`, a bound on a hang only), what it wrote on standard error and its
// page's text.
struct ProgramRun {
  std::optional<int> status;
  std::string errors;
  std::string page_text;
  bool shot = false;
};

ProgramRun run_program_on(const std::string& number, std::chrono::seconds limit) {
  test::SessionSandbox sandbox;
  EXPECT_TRUE(sandbox.ready());
  const std::filesystem::path png = sandbox.root() / "shot.png";
  const std::filesystem::path errors = sandbox.root() / "stderr.txt";
  std::vector<std::string> env = sandbox.env();
  env.push_back("DISPLAY=:" + number);
  env.push_back("LOAMSTEAD_SCREENSHOT=" + png.string());
  Child program({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", LM_LOAMSTEAD_EXE, errors.string()}, env);
  ProgramRun out;
  out.status = program.wait(limit);
  out.errors = read_text(errors);
  out.page_text = read_text(png.string() + ".txt");
  out.shot = std::filesystem::exists(png);
  return out;
}

// A display the web content cannot reach from its sandbox, where only the display's socket file
// leads to it: no socket file (a display reached through its abstract socket only, as in some
// containers), or one no server answers on (left behind by a server that ended). The program
// still starts, says so once on standard error, and its page shows it to the user.
struct UnreachableDisplay {
  std::string_view name;
  std::optional<DisplaySocketFile::Peer> socket_file;
  std::string_view why; // after "the display's socket <path> "
};

void PrintTo(const UnreachableDisplay& display, std::ostream* out) {
  *out << display.name;
}

class ProgramOnADisplayTheSandboxCannotReach : public testing::TestWithParam<UnreachableDisplay> {};

TEST_P(ProgramOnADisplayTheSandboxCannotReach, ThePageShowsThatTheSandboxIsOff) {
  const UnreachableDisplay& c = GetParam();
  std::unique_ptr<Child> xvfb;
  std::string number;
  ASSERT_NO_FATAL_FAILURE(start_abstract_only_xvfb(xvfb, number));
  const std::string socket = "/tmp/.X11-unix/X" + number;
  std::optional<DisplaySocketFile> file;
  if (c.socket_file) {
    file.emplace(socket, *c.socket_file);
    ASSERT_TRUE(file->ready()) << std::strerror(errno);
  }
  const ProgramRun run = run_program_on(number, std::chrono::seconds(60));
  ASSERT_TRUE(run.status.has_value()) << "the program did not close after its screenshot";
  EXPECT_EQ(*run.status, 0) << run.errors;

  const std::string why = "the display's socket " + socket + " " + std::string(c.why);
  std::vector<std::string> sandbox_lines;
  std::istringstream err_in(run.errors);
  for (std::string line; std::getline(err_in, line);) {
    if (line.find("sandbox") != std::string::npos) sandbox_lines.push_back(line);
  }
  ASSERT_EQ(sandbox_lines.size(), 1u) << "one line on standard error: " << run.errors;
  EXPECT_NE(sandbox_lines[0].find("web content sandbox off, cause=" + why), std::string::npos)
      << sandbox_lines[0];
  const std::string& text = run.page_text;
  const std::string notice = "Web content runs without its sandbox: " + why;
  ASSERT_NE(text.find(notice), std::string::npos) << "the page shows it: " << text;
  EXPECT_LT(text.find("connected"), text.find(notice)) << "under the bridge's state: " << text;
  EXPECT_EQ(text.find(notice), text.rfind(notice)) << "once";
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramOnADisplayTheSandboxCannotReach,
                         testing::Values(UnreachableDisplay{"WithoutTheDisplaysSocketFile",
                                                            std::nullopt, "is missing"},
                                         UnreachableDisplay{"WithASocketFileNoServerAnswersOn",
                                                            DisplaySocketFile::Peer::kRefuses,
                                                            "does not answer: Connection refused"}),
                         [](const testing::TestParamInfo<UnreachableDisplay>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A display whose socket file takes each connection and closes it: the web content process, in
// its sandbox where only the file leads to the display, cannot open it and ends before it has
// started, and the web engine gives up with a fatal message. The program says so after the web
// process's own words and ends with its fatal status, neither trapping nor hanging.
TEST(Program, AWebContentProcessThatCannotStartEndsTheProgramSayingWhy) {
  std::unique_ptr<Child> xvfb;
  std::string number;
  ASSERT_NO_FATAL_FAILURE(start_abstract_only_xvfb(xvfb, number));
  DisplaySocketFile file("/tmp/.X11-unix/X" + number, DisplaySocketFile::Peer::kHangsUp);
  ASSERT_TRUE(file.ready()) << std::strerror(errno);
  const ProgramRun run = run_program_on(number, std::chrono::seconds(60));
  if (run.errors.find("web content sandbox off") != std::string::npos) {
    GTEST_SKIP() << "the sandbox cannot start on this machine, so the web process reaches the "
                    "display all the same: "
                 << run.errors;
  }
  ASSERT_TRUE(run.status.has_value()) << "the program still runs: " << run.errors;
  EXPECT_EQ(*run.status, app::kFatalExitStatus) << run.errors;
  const std::size_t own_words = run.errors.find("cannot open display: :" + number);
  const std::size_t said = run.errors.find("error while running Loamstead: the web engine cannot "
                                           "go on: ");
  ASSERT_NE(own_words, std::string::npos) << "the web process says why: " << run.errors;
  ASSERT_NE(said, std::string::npos) << run.errors;
  EXPECT_LT(own_words, said) << run.errors;
  EXPECT_FALSE(run.shot) << "no page was shown";
}

} // namespace
} // namespace lm
