#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lm-relay/job_runner.h"
#include "lm-relay/output_mapping.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_services.h"
#include "tests/lm-relay/runner_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace lm::relay {
namespace {

using namespace std::chrono_literals;
using testing::dump;
using testing::write_script;

RunnerLimits fast_limits() {
  RunnerLimits l;
  l.kill_grace = 300ms;
  l.stream_linger = 300ms;
  return l;
}

struct Ran {
  std::vector<std::string> events;
  std::string outcome;
};

class JobRunnerTest : public ::testing::Test {
protected:
  // Runs a Claude job whose program is a script with `body`.
  Ran run(const std::string& body, std::function<void(const AgentEvent&)> on_event = {},
          std::optional<std::string> cwd = std::nullopt) {
    auto tool = write_script(dir_.path() / "claude-fake", body);
    test::ScopedEnv env("LOAMSTEAD_AGENT_CLAUDE_BIN", tool.string());
    return run_job("claude", on_event, cwd);
  }

  Ran run_job(const std::string& tool, std::function<void(const AgentEvent&)> on_event = {},
              std::optional<std::string> cwd = std::nullopt) {
    AgentJob job;
    job.job_id = "j1";
    job.tool = tool;
    job.prompt = prompt_;
    job.system = system_;
    if (cwd) job.context = AgentJobContext{{}, cwd};
    Ran ran;
    EmitFn emit = [&](AgentEvent e) {
      ran.events.push_back(dump(e));
      if (on_event) on_event(e);
    };
    ran.outcome = dump(execute_agent_job(launcher_, clock_, job, emit, cancel_, fast_limits()));
    return ran;
  }

  test::TempDir dir_;
  platform::PosixProcessLauncher launcher_;
  platform::SystemClock clock_;
  std::atomic<bool> cancel_{false};
  std::string prompt_ = "--version";
  std::optional<std::string> system_;
};

std::string delta(std::string_view text) {
  return dump(AgentEvent{ContentDelta{std::string(text)}});
}

// The delta of a plain output line: the line as printed, with its line feed.
std::string line(std::string_view text) {
  return delta(std::string(text) + "\n");
}

TEST_F(JobRunnerTest, OutputAndExit) {
  const std::string a300(300, 'a');
  const std::string a200(200, 'a');
  const std::string euro = std::string(199, 'a') + "\u20ac" + "bbbb";
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::string> events;
    std::string outcome;
  };
  const std::vector<Case> kCases = {
      {"stream_json",
       "cat <<'EOF'\n"
       R"({"type":"system","subtype":"init","cwd":"/w"})"
       "\n"
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"  Hello there  \nmore"}]}})"
       "\n"
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"
       "\n"
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}})"
       "\n"
       "EOF",
       {delta("  Hello there  \nmore"),
        R"({"input":{"command":"ls"},"kind":"tool_use","toolId":"t1","toolName":"Bash"})",
        R"({"kind":"tool_result","result":"a.txt","toolId":"t1"})"},
       "completed summary=Hello there"},
      {"stderr_only_exit_0", "echo oops >&2", {}, "completed"},
      {"stderr_tail_skips_blank_lines",
       "printf 'a\\n  \\nb\\n' >&2; exit 2",
       {},
       "failed TOOL_FAILED: a\nb"},
      {"stderr_tail_keeps_last_8",
       "for i in 1 2 3 4 5 6 7 8 9 10; do echo l$i >&2; done; exit 1",
       {},
       "failed TOOL_FAILED: l3\nl4\nl5\nl6\nl7\nl8\nl9\nl10"},
      {"exit_1_silent", "exit 1", {}, "failed TOOL_FAILED: the local AI CLI exited with code 1"},
      {"killed_by_signal",
       "echo partial; kill -9 $$",
       {line("partial")},
       "failed TOOL_FAILED: the local AI CLI exited with code 137"},
      {"invalid_utf8_stops_stdout",
       "printf 'first\\n\\377bad\\nafter\\n'; echo err >&2",
       {line("first")},
       "completed summary=first"},
      {"last_line_without_lf",
       "printf 'one\\ntwo'",
       {line("one"), line("two")},
       "completed summary=two"},
      {"crlf", "printf 'crlf line\\r\\n'", {line("crlf line")}, "completed summary=crlf line"},
      {"secrets_on_both_streams",
       "echo 'token ghp_16C7e42F292c6912E7710c838347Ae178B4a'; echo 'DB_PASSWORD=hunter2' >&2; "
       "exit 3",
       {line("token [REDACTED-GH-TOKEN]")},
       "failed TOOL_FAILED: DB_PASSWORD=[REDACTED-ENV]"},
      {"summary_cut_at_200", "echo " + a300, {line(a300)}, "completed summary=" + a200 + "\u2026"},
      {"summary_exactly_200", "echo " + a200, {line(a200)}, "completed summary=" + a200},
      {"summary_cut_before_character",
       "echo " + euro,
       {line(euro)},
       "completed summary=" + std::string(199, 'a') + "\u2026"},
      {"summary_blank_first_line",
       R"(printf '%s\n' '{"content":"\n\nword"}')",
       {delta("\n\nword")},
       "completed summary=Response complete"},
      {"stdin_holds_the_prompt_then_ends",
       "cat; echo; echo after-eof",
       {line("--version"), line("after-eof")},
       "completed summary=after-eof"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Ran ran = run(c.body);
    EXPECT_EQ(ran.events, c.events);
    EXPECT_EQ(ran.outcome, c.outcome);
  }
}

// A private key printed line by line: each stream follows its own blocks, line by line as the
// lines arrive, so no body line leaves, not even when the block's first line has already fallen
// out of the standard-error tail.
TEST_F(JobRunnerTest, KeyBlocksPrintedOverSeveralLines) {
  const std::string pk = "[REDACTED-PRIVATE-KEY]";
  const std::string body = "MIIEowIBAAKCAQEAx4ZqT0lG5hk1yJ8mWq3vK1bq8p2TnR5f6yXo9JcLz7u3Qe4w";
  std::string tail_of_markers;
  for (int i = 0; i < 7; ++i) tail_of_markers += pk + "\n";
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::string> events;
    std::string outcome;
  };
  const std::vector<Case> kCases = {
      {"stdout_plain_lines",
       "cat <<'EOF'\n"
       "-----BEGIN OPENSSH PRIVATE KEY-----\n"
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
       "QyNTUxOQAAACBmYWtlZmFrZWZha2VmYWtlZmFrZWZha2VmYWtlZmFrZWZha2UAAAA=\n"
       "-----END OPENSSH PRIVATE KEY-----\n"
       "That was the key.\n"
       "EOF",
       {line(pk), line(pk), line(pk), line(pk), line("That was the key.")},
       "completed summary=That was the key."},
      {"stderr_of_a_failing_job_begin_outside_the_tail",
       "{ echo '-----BEGIN RSA PRIVATE KEY-----'; echo 'Proc-Type: 4,ENCRYPTED';"
       " for i in 1 2 3 4 5 6 7 8 9; do echo " +
           body +
           "$i; done;"
           " echo '-----END RSA PRIVATE KEY-----'; echo 'upload failed'; } >&2; exit 1",
       {},
       "failed TOOL_FAILED: " + tail_of_markers + "upload failed"},
      {"streams_are_followed_apart",
       "echo '-----BEGIN EC PRIVATE KEY-----'; echo " + body + "; echo 'QUJDRA==' >&2; exit 2",
       {line(pk), line(pk)},
       "failed TOOL_FAILED: QUJDRA=="},
      {"stdout_json_tool_result",
       "cat <<'EOF'\n"
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"head -3 id_ed25519"}}]}})"
       "\n"
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\nQyNTUxOQAAACBmYWtlZmFrZWZha2VmYWtlZmFrZWZha2VmYWtlZmFrZWZha2UAAAA\n"}]}})"
       "\n"
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Those are its first lines."}]}})"
       "\n"
       "EOF",
       {R"({"input":{"command":"head -3 id_ed25519"},"kind":"tool_use","toolId":"t1","toolName":"Bash"})",
        dump(AgentEvent{ToolResult{"t1", pk + "\n" + pk + "\n" + pk + "\n"}}),
        delta("Those are its first lines.")},
       "completed summary=Those are its first lines."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Ran ran = run(c.body);
    EXPECT_EQ(ran.events, c.events);
    EXPECT_EQ(ran.outcome, c.outcome);
  }
}

TEST_F(JobRunnerTest, LongLinesAndFloods) {
  Ran big = run("head -c 1200000 /dev/zero | tr '\\000' a; echo");
  ASSERT_EQ(big.events.size(), 1u);
  EXPECT_EQ(big.events[0], delta(std::string(kMaxEventTextBytes, 'a')));

  // A record longer than the reader takes (8 MiB) is cut when read and cannot be read: its start
  // is no answer, and the lines after it go on.
  Ran cut =
      run(R"(printf '{"type":"assistant","content":"'; head -c 9000000 /dev/zero | tr '\000' a; )"
          R"(printf '"}\n'; echo after)");
  EXPECT_EQ(cut.events, std::vector<std::string>{line("after")});
  EXPECT_EQ(cut.outcome, "completed summary=after");

  Ran flood = run("i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done");
  ASSERT_EQ(flood.events.size(), 20000u);
  EXPECT_EQ(flood.events.front(), line("line0"));
  EXPECT_EQ(flood.events.back(), line("line19999"));
  EXPECT_EQ(flood.outcome, "completed summary=line19999");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// While the tool runs, its command line (which every local user can read in /proc/<pid>/cmdline)
// holds neither the prompt nor the system text: the prompt arrives on standard input, exactly as
// sent, and the system text in a file only this user can read, gone once the job has ended.
TEST_F(JobRunnerTest, PromptAndSystemTextStayOutOfTheCommandLine) {
  const std::string d = dir_.path().string();
  const std::string body = "echo $$ > " + d +
                           "/pid\n"
                           "cat > " +
                           d +
                           "/stdin\n"
                           "for a; do case \"$a\" in --append-system-prompt-file=*) f=${a#*=};"
                           " cp \"$f\" " +
                           d + "/system; stat -c %a \"$f\" > " + d +
                           "/file-mode;"
                           " stat -c %a \"${f%/*}\" > " +
                           d + "/dir-mode; echo \"$f\" > " + d +
                           "/file-path;; esac; done\n"
                           "touch " +
                           d +
                           "/ready\n"
                           "while [ ! -e " +
                           d +
                           "/go ]; do sleep 0.02; done\n"
                           "echo finished";
  auto tool = write_script(dir_.path() / "fake-tool", body);
  struct Case {
    std::string tool, env, prompt;
  };
  const std::string words = "private words of the user \u2713 --version";
  const Case kCases[] = {
      {"claude", "LOAMSTEAD_AGENT_CLAUDE_BIN", words},
      {"codex", "LOAMSTEAD_AGENT_CODEX_BIN", words},
      {"gemini", "LOAMSTEAD_AGENT_GEMINI_BIN", words},
      // "-" is a prompt, not Codex's "read the prompt from standard input".
      {"codex", "LOAMSTEAD_AGENT_CODEX_BIN", "-"},
      {"claude", "LOAMSTEAD_AGENT_CLAUDE_BIN", "-"},
      {"gemini", "LOAMSTEAD_AGENT_GEMINI_BIN", "-"},
      {"claude", "LOAMSTEAD_AGENT_CLAUDE_BIN", "two\nlines\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool + " " + c.prompt);
    for (const char* f : {"pid", "stdin", "system", "ready", "go", "file-path"})
      std::filesystem::remove(dir_.path() / f);
    test::ScopedEnv env(c.env, tool.string());
    prompt_ = c.prompt;
    system_ = "system text: answer in French";
    std::string cmdline;
    std::thread look([&] {
      for (int i = 0; i < 500 && !std::filesystem::exists(dir_.path() / "ready"); ++i)
        std::this_thread::sleep_for(10ms);
      cmdline =
          read_file("/proc/" + std::to_string(testing::read_pid(dir_.path() / "pid")) + "/cmdline");
      std::ofstream(dir_.path() / "go") << "";
    });
    Ran ran = run_job(c.tool);
    look.join();
    EXPECT_EQ(ran.outcome, "completed summary=finished");
    ASSERT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find(c.prompt == "-" ? std::string(1, '\0') + "-" + '\0' : c.prompt),
              std::string::npos)
        << cmdline;
    EXPECT_EQ(cmdline.find("answer in French"), std::string::npos) << cmdline;
    EXPECT_EQ(read_file(dir_.path() / "stdin"), c.prompt);
    if (c.tool == "claude") {
      EXPECT_EQ(read_file(dir_.path() / "system"), *system_);
      EXPECT_EQ(read_file(dir_.path() / "file-mode"), "600\n");
      EXPECT_EQ(read_file(dir_.path() / "dir-mode"), "700\n");
      std::string path = read_file(dir_.path() / "file-path");
      ASSERT_FALSE(path.empty());
      path.pop_back();
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / "system"));
    }
  }
}

// A prompt far above the kernel's limit for one argument (128 KiB) reaches the tool whole; a tool
// that never reads its input, or stops early, ends its job normally and no SIGPIPE reaches us.
TEST_F(JobRunnerTest, LargePromptsOnStandardInput) {
  prompt_ = std::string(3 << 20, 'p');
  EXPECT_EQ(run("wc -c").outcome, "completed summary=3145728");
  EXPECT_EQ(run("echo ignored the input").outcome, "completed summary=ignored the input");
  EXPECT_EQ(run("head -c 5; echo; exec 0<&-; sleep 0.2; echo closed early").outcome,
            "completed summary=closed early");
  // A tool that neither reads nor ends is still cancelled within the grace.
  auto started = std::chrono::steady_clock::now();
  Ran held = run("echo waiting; sleep 30", [&](const AgentEvent&) { cancel_ = true; });
  EXPECT_EQ(held.outcome, "failed CANCELLED: the job was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The standard-error tail is bounded: ten 8 MiB lines give a message of at most 1 MiB, each of
// the last eight lines cut to its first 64 KiB.
TEST_F(JobRunnerTest, StandardErrorTailIsBounded) {
  std::string body = "for c in a b c d e f g h i j; do head -c 8388608 /dev/zero | tr '\\000' $c;"
                     " echo; done >&2; exit 1";
  Ran ran = run(body);
  const std::string prefix = "failed TOOL_FAILED: ";
  ASSERT_EQ(ran.outcome.rfind(prefix, 0), 0u) << ran.outcome.substr(0, 100);
  std::string message = ran.outcome.substr(prefix.size());
  EXPECT_LE(message.size(), kMaxErrorMessageBytes);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= message.size();) {
    std::size_t lf = std::min(message.find('\n', at), message.size());
    lines.push_back(message.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_EQ(lines.size(), kStderrTailLines);
  std::string letters = "cdefghij";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // (No EXPECT_EQ on the lines themselves: a failure would print megabytes.)
    EXPECT_TRUE(lines[i] == std::string(kMaxStderrTailLineBytes - 3, letters[i]) + "\u2026")
        << lines[i].size() << " bytes, starting " << lines[i].substr(0, 10);
  }
  // Short lines stay whole.
  EXPECT_EQ(run("echo short >&2; exit 1").outcome, "failed TOOL_FAILED: short");
}

// A tool's own folder gate (Codex outside a trusted Git repository, Gemini in an untrusted
// folder) stays, and the message says what the user can do, before the tool's own words.
TEST_F(JobRunnerTest, FolderGatesSayWhatToDo) {
  const std::string codex_said =
      "Not inside a trusted directory and --skip-git-repo-check was not specified.";
  const std::string gemini_said = "Gemini CLI is not running in a trusted directory.";
  struct Case {
    std::string tool, env, body, starts, ends;
  };
  const Case kCases[] = {
      {"codex", "LOAMSTEAD_AGENT_CODEX_BIN", "echo '" + codex_said + "' >&2; exit 1",
       "failed TOOL_FAILED: Codex works only inside a Git repository or a folder you have "
       "trusted in Codex. Choose a job folder inside a Git repository (or run \"git init\" in "
       "it), or trust the folder in Codex (run \"codex\" there once and accept); then send the "
       "job again.\n",
       codex_said},
      {"gemini", "LOAMSTEAD_AGENT_GEMINI_BIN", "echo '" + gemini_said + "' >&2; exit 55",
       "failed TOOL_FAILED: Gemini CLI works only in a folder you have trusted. Trust the folder "
       "in Gemini CLI (run \"gemini\" there once and accept, or add it to "
       "~/.gemini/trustedFolders.json); then send the job again.\n",
       gemini_said},
      {"gemini", "LOAMSTEAD_AGENT_GEMINI_BIN", "exit 55",
       "failed TOOL_FAILED: Gemini CLI works only in a folder you have trusted.",
       "the local AI CLI exited with code 55"},
      // Other tools, and other failures, get the tool's words alone.
      {"claude", "LOAMSTEAD_AGENT_CLAUDE_BIN", "echo '" + codex_said + "' >&2; exit 1",
       "failed TOOL_FAILED: " + codex_said, codex_said},
      {"gemini", "LOAMSTEAD_AGENT_GEMINI_BIN", "echo 'quota exceeded' >&2; exit 1",
       "failed TOOL_FAILED: quota exceeded", "quota exceeded"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool + ": " + c.body);
    auto tool = write_script(dir_.path() / ("gate-" + c.tool), c.body);
    test::ScopedEnv env(c.env, tool.string());
    std::string outcome = run_job(c.tool).outcome;
    EXPECT_EQ(outcome.rfind(c.starts, 0), 0u) << outcome;
    EXPECT_TRUE(outcome.ends_with(c.ends)) << outcome;
  }
}

TEST_F(JobRunnerTest, StartFailures) {
  {
    test::ScopedEnv env("LOAMSTEAD_AGENT_CODEX_BIN", "lm-no-such-agent-tool");
    EXPECT_EQ(run_job("codex").outcome, "failed TOOL_NOT_FOUND: local AI CLI "
                                        "'lm-no-such-agent-tool' is not installed or not on PATH");
  }
  auto missing = (dir_.path() / "absent" / "tool").string();
  {
    test::ScopedEnv env("LOAMSTEAD_AGENT_CODEX_BIN", missing);
    EXPECT_EQ(run_job("codex").outcome, "failed TOOL_NOT_FOUND: local AI CLI '" + missing +
                                            "' is not installed or not on PATH");
  }
  auto plain = write_script(dir_.path() / "not-executable", "echo hi", 0644);
  {
    test::ScopedEnv env("LOAMSTEAD_AGENT_GEMINI_BIN", plain.string());
    EXPECT_EQ(run_job("gemini").outcome,
              "failed SPAWN_FAILED: failed to launch '" + plain.string() + "': Permission denied");
  }
  EXPECT_EQ(run_job("gpt").outcome, "failed UNSUPPORTED_TOOL: unsupported agent tool 'gpt'");
}

TEST_F(JobRunnerTest, WorkingDirectory) {
  auto work = dir_.path() / "work";
  std::filesystem::create_directory(work);
  EXPECT_EQ(run("pwd", {}, work.string()).events, std::vector<std::string>{line(work.string())});
  std::string program = (dir_.path() / "claude-fake").string();
  EXPECT_EQ(run("pwd", {}, "relative/dir").outcome,
            "failed SPAWN_FAILED: failed to launch '" + program +
                "': working directory 'relative/dir' is not an absolute path");
  EXPECT_EQ(run("pwd", {}, (dir_.path() / "nope").string()).outcome,
            "failed SPAWN_FAILED: failed to launch '" + program + "': working directory '" +
                (dir_.path() / "nope").string() + "': No such file or directory");
}

TEST_F(JobRunnerTest, CancelEndsTheWholeGroup) {
  auto pidfile = dir_.path() / "child.pid";
  auto started = std::chrono::steady_clock::now();
  // The tool ignores SIGTERM and leaves a child behind: SIGKILL after the grace ends both.
  Ran ran = run("trap '' TERM; sleep 30 & echo $! > " + pidfile.string() +
                    "; echo first; sleep 30; echo never",
                [&](const AgentEvent&) { cancel_ = true; });
  EXPECT_EQ(ran.events, std::vector<std::string>{line("first")});
  EXPECT_EQ(ran.outcome, "failed CANCELLED: the job was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  pid_t child = testing::read_pid(pidfile);
  ASSERT_GT(child, 0);
  for (int i = 0; i < 100 && !testing::process_gone(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(testing::process_gone(child));
}

TEST_F(JobRunnerTest, ProcessHoldingTheOutputOpenCannotHoldTheJob) {
  auto pidfile = dir_.path() / "holder.pid";
  auto started = std::chrono::steady_clock::now();
  Ran ran = run("sleep 30 & echo $! > " + pidfile.string() + "; echo hi");
  EXPECT_EQ(ran.outcome, "completed summary=hi");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  if (pid_t holder = testing::read_pid(pidfile); holder > 0) ::kill(holder, SIGKILL);
}

// A pipe end over a fixed text, delivered in small chunks.
class TextPipe final : public platform::PipeReader {
public:
  explicit TextPipe(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> read(std::span<char> out) override {
    std::size_t n = std::min<std::size_t>({out.size(), 3, text_.size() - pos_});
    text_.copy(out.data(), n, pos_);
    pos_ += n;
    return n;
  }
  void interrupt() override {}
  bool at_end() const { return pos_ == text_.size(); }

private:
  std::string text_;
  std::size_t pos_ = 0;
};

// The runner's timing on a clock of the test's own. The clock's steady time moves 10 ms
// each time it is read, and a fake tool's wait that runs out moves it by the wait: the run sees
// time pass only as it looks, so a grace or a linger of seconds takes no real time.
class SteppingClock final : public platform::Clock {
public:
  std::int64_t now_unix_ms() override { return step().count(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::time_point(step());
  }
  void sleep_for(std::chrono::milliseconds duration) override { advance(duration); }
  void advance(std::chrono::milliseconds by) {
    wait_while_pending();
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // Time stands still while `pending` holds (the tool's scripted output is not all read yet): on a
  // busy machine the runner's turns cannot use up a limit before its reader thread has run.
  void hold_while(std::function<bool()> pending) { pending_ = std::move(pending); }
  // The time, without moving it.
  std::chrono::milliseconds elapsed() const {
    std::lock_guard lock(mutex_);
    return now_;
  }

private:
  std::chrono::milliseconds step() {
    wait_while_pending();
    std::lock_guard lock(mutex_);
    return std::exchange(now_, now_ + 10ms);
  }
  // Waits in real time (bounded, so a reader that never comes fails the test rather than hang it),
  // outside the clock's lock: the pipes take it to stamp an interruption.
  void wait_while_pending() const {
    if (!pending_) return;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (pending_() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(1ms);
  }
  std::function<bool()> pending_; // set before the run starts
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
};

// A pipe end that gives `text`, then stays open until interrupted or closed by its writer.
class HeldPipe final : public platform::PipeReader {
public:
  HeldPipe(SteppingClock& clock, std::string text, bool held_open)
      : clock_(clock), text_(std::move(text)), open_(held_open) {}
  Result<std::size_t> read(std::span<char> out) override {
    std::unique_lock lock(mutex_);
    if (!text_.empty()) {
      std::size_t n = text_.copy(out.data(), out.size());
      text_.erase(0, n);
      return n;
    }
    // The test's own bound: a run that never stops its readers fails instead of hanging.
    changed_.wait_for(lock, 20s, [&] { return !open_; });
    return std::size_t{0};
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    if (!interrupted_at_) interrupted_at_ = clock_.elapsed();
    open_ = false;
    changed_.notify_all();
  }
  void close_writer() {
    std::lock_guard lock(mutex_);
    open_ = false;
    changed_.notify_all();
  }
  std::optional<std::chrono::milliseconds> interrupted_at() const {
    std::lock_guard lock(mutex_);
    return interrupted_at_;
  }
  // Whether text is left that no read has taken yet.
  bool holds_text() const {
    std::lock_guard lock(mutex_);
    return !text_.empty();
  }

private:
  SteppingClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool open_;
  std::optional<std::chrono::milliseconds> interrupted_at_;
};

// A tool on the test's clock: it ends at `ends_at`, or `term_takes` after SIGTERM when it heeds
// it, or at SIGKILL; a signal to the group that ends it closes its pipes too.
struct ToolScript {
  std::string out;
  bool out_held_open = false;
  std::optional<std::chrono::milliseconds> ends_at;
  std::optional<std::chrono::milliseconds> term_takes; // unset: SIGTERM is ignored
  int exit_code = 0;
};

struct Signalled {
  platform::StopSignal signal;
  std::chrono::milliseconds at;
  bool operator==(const Signalled&) const = default;
};

class ClockedChild final : public platform::ChildProcess {
public:
  ClockedChild(SteppingClock& clock, ToolScript script, std::vector<Signalled>& signals)
      : clock_(clock), script_(std::move(script)), signals_(signals),
        out_(std::make_shared<HeldPipe>(clock, script_.out, script_.out_held_open)),
        err_(std::make_shared<HeldPipe>(clock, "", false)), ends_at_(script_.ends_at),
        exit_code_(script_.exit_code) {}
  std::shared_ptr<platform::PipeReader> stdout_reader() override { return out_; }
  std::shared_ptr<platform::PipeReader> stderr_reader() override { return err_; }
  void close_stdin() override {}
  Result<void> send_stdin(std::string) override { return {}; }
  Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout) override {
    auto now = clock_.elapsed();
    if (ends_at_ && *ends_at_ <= now + timeout) {
      if (*ends_at_ > now) clock_.advance(*ends_at_ - now);
      return exit_code_;
    }
    clock_.advance(timeout);
    return std::optional<int>();
  }
  Result<void> signal_group(platform::StopSignal signal) override {
    auto now = clock_.elapsed();
    signals_.push_back({signal, now});
    std::optional<std::chrono::milliseconds> end;
    if (signal == platform::StopSignal::kKill) {
      end = now;
      exit_code_ = 128 + SIGKILL;
    } else if (script_.term_takes) {
      end = now + *script_.term_takes;
      exit_code_ = 128 + SIGTERM;
    }
    if (end && (!ends_at_ || *end < *ends_at_)) {
      ends_at_ = end;
      out_->close_writer();
    }
    return {};
  }
  std::shared_ptr<HeldPipe> out() const { return out_; }

private:
  SteppingClock& clock_;
  ToolScript script_;
  std::vector<Signalled>& signals_;
  std::shared_ptr<HeldPipe> out_;
  std::shared_ptr<HeldPipe> err_;
  std::optional<std::chrono::milliseconds> ends_at_;
  int exit_code_;
};

class ClockedLauncher final : public platform::ProcessLauncher {
public:
  explicit ClockedLauncher(std::unique_ptr<ClockedChild> child) : child_(std::move(child)) {}
  tl::expected<std::unique_ptr<platform::ChildProcess>, platform::SpawnError>
  spawn(const platform::SpawnRequest&) override {
    return std::unique_ptr<platform::ChildProcess>(std::move(child_));
  }
  tl::expected<std::unique_ptr<platform::PrivateFile>, platform::SpawnError>
  make_private_file(std::string_view, std::string_view) override {
    return tl::unexpected(platform::SpawnError{platform::SpawnFailure::kOther, "not here"});
  }

private:
  std::unique_ptr<ClockedChild> child_;
};

struct ClockedRun {
  std::vector<std::string> events;
  std::string outcome;
  std::vector<Signalled> signals;
  std::optional<std::chrono::milliseconds> out_interrupted_at;
  std::chrono::steady_clock::duration real_time;
};

// The grace and linger of a clocked run: long enough that a run which finishes sooner, in real
// time, cannot have waited them out on a real clock, however slow the machine.
RunnerLimits clocked_limits() {
  RunnerLimits limits;
  limits.kill_grace = 20s;
  limits.stream_linger = 10s;
  return limits;
}

// Runs `script` with clocked_limits(), looking at the tool every turn.
ClockedRun run_clocked(ToolScript script, bool cancel_on_first_event,
                       std::chrono::milliseconds pass = 0ms) {
  SteppingClock clock;
  ClockedRun ran;
  auto child = std::make_unique<ClockedChild>(clock, std::move(script), ran.signals);
  auto out = child->out();
  clock.hold_while([out] { return out->holds_text(); });
  ClockedLauncher launcher(std::move(child));
  RunnerLimits limits = clocked_limits();
  limits.pass = pass;
  std::atomic<bool> cancel{false};
  EmitFn emit = [&](AgentEvent e) {
    ran.events.push_back(dump(e));
    if (cancel_on_first_event) cancel = true;
  };
  AgentCommand command{"tool", {}, std::nullopt, AgentTool::kClaude};
  auto started = std::chrono::steady_clock::now();
  ran.outcome = dump(run_agent_cli(launcher, clock, command, emit, cancel, limits));
  ran.real_time = std::chrono::steady_clock::now() - started;
  ran.out_interrupted_at = out->interrupted_at();
  return ran;
}

TEST(RunnerTiming, TheKillGraceRunsOnTheClock) {
  const RunnerLimits limits = clocked_limits();
  struct Case {
    std::string_view name;
    std::optional<std::chrono::milliseconds> term_takes;
    std::chrono::milliseconds kill_after; // after SIGTERM
  };
  const Case cases[] = {
      {"a tool that ignores SIGTERM is killed after the whole grace", std::nullopt,
       limits.kill_grace},
      {"a tool that ends within the grace: its group is killed at once", 300ms, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolScript script;
    script.out = "first\n";
    script.out_held_open = true;
    script.term_takes = c.term_takes;
    ClockedRun ran = run_clocked(std::move(script), true);
    EXPECT_EQ(ran.events, std::vector<std::string>{line("first")});
    EXPECT_EQ(ran.outcome, "failed CANCELLED: the job was cancelled");
    ASSERT_EQ(ran.signals.size(), 2u);
    auto term = ran.signals[0].at;
    EXPECT_EQ(ran.signals,
              (std::vector<Signalled>{{platform::StopSignal::kTerminate, term},
                                      {platform::StopSignal::kKill, term + c.kill_after}}));
    EXPECT_LT(ran.real_time, limits.kill_grace);
  }
}

TEST(RunnerTiming, OutputHeldOpenPastTheToolsEndIsCutAfterTheLinger) {
  const RunnerLimits limits = clocked_limits();
  ToolScript script;
  script.out = "hi\n";
  script.out_held_open = true; // something the tool started holds its output
  script.ends_at = 0ms;
  ClockedRun ran = run_clocked(std::move(script), false);
  EXPECT_EQ(ran.outcome, "completed summary=hi");
  EXPECT_TRUE(ran.signals.empty());
  // Stopped, but only once the linger has passed since the tool's end was seen, and within one
  // linger more for the last lines.
  ASSERT_TRUE(ran.out_interrupted_at.has_value());
  EXPECT_GE(*ran.out_interrupted_at, limits.stream_linger);
  EXPECT_LE(*ran.out_interrupted_at, 2 * limits.stream_linger + 100ms);
  EXPECT_LT(ran.real_time, limits.stream_linger);
}

TEST(RunnerTiming, AToolThatClosesItsOutputIsWaitedForOnItsOwnTime) {
  // The tool closes its output at once and ends a minute later (by the clock): the run waits for
  // it, pass by pass, and reports how it ended.
  ToolScript script;
  script.ends_at = 60s;
  script.exit_code = 3;
  ClockedRun ran = run_clocked(std::move(script), false, 100ms);
  EXPECT_EQ(ran.outcome, "failed TOOL_FAILED: the local AI CLI exited with code 3");
  EXPECT_TRUE(ran.signals.empty());
  EXPECT_FALSE(ran.out_interrupted_at.has_value());
  EXPECT_LT(ran.real_time, 10s);
}

TEST(PumpCliLines, LinesAreCutAtReadTimeAndInvalidTextStopsSending) {
  struct Case {
    std::string_view name, input;
    std::vector<std::string> want; // "text" or "text+" when truncated
  };
  const Case kCases[] = {
      {"plain", "ab\ncd\n", {"ab", "cd"}},
      {"blank_lines_sent", "\n\nx", {"", "", "x"}},
      {"one_cr_removed", "a\r\r\nb\r", {"a\r", "b\r"}},
      {"cut_long_line", "abcdefgh\nxy\n", {"abcde+", "xy"}},
      {"cut_inside_character", "abcd\u00e9z\n", {"abcd+"}},
      {"exactly_the_cap", "abcde\n", {"abcde"}},
      {"cut_last_line_without_lf", "abcdefgh", {"abcde+"}},
      {"invalid_utf8_stops", "ok\n\xff\nafter\n", {"ok"}},
      {"invalid_in_cut_part_is_dropped", "abcde\xff\nok\n", {"abcde+", "ok"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<CliLines>();
    TextPipe pipe{std::string(c.input)};
    pump_cli_lines(pipe, CliStream::kStderr, std::move(tx), 5);
    EXPECT_TRUE(pipe.at_end()); // drained to the end in every case
    std::vector<std::string> got;
    for (auto r = rx.try_recv(); r.status == RecvStatus::kValue; r = rx.try_recv()) {
      for (const CliLine& line : *r.value) {
        EXPECT_EQ(line.stream, CliStream::kStderr);
        got.push_back(line.text + (line.truncated ? "+" : ""));
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(StderrTail, KeepsTheLastEightNonBlankLinesUntrimmed) {
  std::deque<std::string> tail;
  for (std::string_view l : {" a ", "\t", "b", "c", "d", "e", "f", "g", "h", "i"})
    push_stderr_tail(tail, l);
  EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.end()),
            (std::vector<std::string>{"b", "c", "d", "e", "f", "g", "h", "i"}));
  push_stderr_tail(tail, "\u3000");
  EXPECT_EQ(tail.front(), "b");
}

} // namespace
} // namespace lm::relay
