#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "lm-relay/relay_session.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_services.h"
#include "tests/lm-relay/runner_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace lm::relay {
namespace {

using namespace std::chrono_literals;

class ManualClock final : public platform::Clock {
public:
  std::int64_t now_unix_ms() override { return 1700000000000; }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds d) override {
    ++sleeps;
    std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(2)));
  }
  int sleeps = 0;
};

// A relay socket that plays a script: each step runs when the session reads. When the script is
// done the socket reports idle until `idle_limit` reads, then closed (so no test can hang).
class ScriptedSocket final : public RelaySocket {
public:
  using Step = std::function<RecvOutcome()>;
  void text(std::string t) {
    steps_.push_back([t] { return RecvOutcome{RecvKind::kText, t}; });
  }
  void idle() {
    steps_.push_back([] { return RecvOutcome{RecvKind::kIdle, {}}; });
  }
  void closed() {
    steps_.push_back([] { return RecvOutcome{RecvKind::kClosed, {}}; });
  }
  void run(std::function<void()> f) {
    steps_.push_back([f] {
      f();
      return RecvOutcome{RecvKind::kIdle, {}};
    });
  }
  // Idles until `pred` holds (checked at each read), or closes after five seconds.
  void idle_until(std::function<bool()> pred) {
    steps_.push_back(wait_step(std::move(pred), std::chrono::steady_clock::now() + 5s));
  }

  RecvOutcome recv_text() override {
    ++reads;
    if (steps_.empty())
      return ++idle_reads > idle_limit ? RecvOutcome{RecvKind::kClosed, {}} : RecvOutcome{};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return step();
  }

  Result<void> send_text(std::string_view text) override {
    if (fail_send_at && sent.size() + 1 == *fail_send_at)
      return fail(ErrorCode::kIo, "broken pipe");
    sent.emplace_back(text);
    return {};
  }

  std::size_t pending_send_bytes() const override { return pending; }

  std::vector<std::string> sent;
  std::size_t pending = 0;                 // what the socket says is queued and not sent yet
  std::optional<std::size_t> fail_send_at; // 1-based index of the send that fails
  int reads = 0;
  int idle_reads = 0;
  int idle_limit = 50;

private:
  Step wait_step(std::function<bool()> pred, std::chrono::steady_clock::time_point deadline) {
    return [this, pred, deadline]() -> RecvOutcome {
      if (pred()) return RecvOutcome{};
      if (std::chrono::steady_clock::now() > deadline) return RecvOutcome{RecvKind::kClosed, {}};
      std::this_thread::sleep_for(2ms);
      steps_.push_front(wait_step(pred, deadline));
      return RecvOutcome{};
    };
  }

  std::deque<Step> steps_;
};

std::string job_text(std::string_view id, std::string_view tool = "claude") {
  return R"({"v":1,"type":"agent_job","jobId":")" + std::string(id) + R"(","tool":")" +
         std::string(tool) + R"(","prompt":"hi"})";
}
std::string cancel_text(std::string_view id) {
  return R"({"v":1,"type":"agent_cancel","jobId":")" + std::string(id) + R"("})";
}

std::string accepted(std::string_view id) {
  return encode_job_accepted(id, 1700000000000);
}
std::string start(std::string_view id) {
  return encode_agent_event(id, MessageStart{});
}
std::string done_event(std::string_view id) {
  return encode_agent_event(id, MessageDone{});
}
std::string delta(std::string_view id, std::string text) {
  return encode_agent_event(id, ContentDelta{std::move(text)});
}

// Records every started job instead of running it; the test plays the job thread.
struct RecordingStarter {
  std::vector<JobStart> started;
  bool refuse = false;
  JobStarter starter() {
    return [this](JobStart s) -> Result<void> {
      if (refuse) return fail(ErrorCode::kUnavailable, "Resource temporarily unavailable");
      started.push_back(std::move(s));
      return {};
    };
  }
  void report(std::size_t i, JobReport r) { started.at(i).reports.send(std::move(r)); }
  bool cancelled(std::size_t i) const { return started.at(i).cancel->load(); }
};

class SessionTest : public ::testing::Test {
protected:
  void run_session() {
    SessionContext context{jobs_.starter(), clock_, 20ms};
    run_relay_session(socket_, stop_, context);
  }

  ScriptedSocket socket_;
  RecordingStarter jobs_;
  ManualClock clock_;
  std::atomic<bool> stop_{false};
};

TEST_F(SessionTest, JobRunsToCompletion) {
  socket_.text(R"({"v":1,"type":"subscribed","deviceId":"dev"})");
  socket_.text(R"({"v":1,"type":"no_device"})");
  socket_.text("not json");
  socket_.text(job_text("j1"));
  socket_.run([&] {
    jobs_.report(0, JobEvent{"j1", ContentDelta{"a"}});
    jobs_.report(0, JobEvent{"j1", ContentDelta{"b"}});
    jobs_.report(0, JobEvent{"other", ContentDelta{"dropped"}});
    jobs_.report(0, JobFinished{"j1", JobCompleted{"Hi", {}}});
  });
  socket_.closed();
  run_session();
  ASSERT_EQ(jobs_.started.size(), 1u);
  EXPECT_EQ(jobs_.started[0].job_id, "j1");
  EXPECT_EQ(jobs_.started[0].job.tool, "claude");
  EXPECT_EQ(socket_.sent, (std::vector<std::string>{accepted("j1"), start("j1"), delta("j1", "a"),
                                                    delta("j1", "b"), done_event("j1"),
                                                    encode_agent_done("j1", "Hi", {})}));
  EXPECT_FALSE(jobs_.cancelled(0)); // closing while idle cancels nothing
}

TEST_F(SessionTest, SecondJobWhileBusyGetsBusyForItsOwnIdOnly) {
  socket_.text(job_text("j1"));
  socket_.text(job_text("j2"));
  socket_.text(job_text("j1"));
  socket_.run([&] { jobs_.report(0, JobFinished{"j1", JobFailed{"TOOL_FAILED", "boom"}}); });
  socket_.idle();
  socket_.text(job_text("j3"));
  socket_.closed();
  run_session();
  ASSERT_EQ(jobs_.started.size(), 2u);
  EXPECT_EQ(jobs_.started[1].job_id, "j3");
  EXPECT_EQ(socket_.sent, (std::vector<std::string>{accepted("j1"), start("j1"),
                                                    encode_agent_error("j2", "BUSY", kBusyMessage),
                                                    encode_agent_error("j1", "BUSY", kBusyMessage),
                                                    encode_agent_error("j1", "TOOL_FAILED", "boom"),
                                                    accepted("j3"), start("j3")}));
  EXPECT_FALSE(jobs_.cancelled(0));
  EXPECT_TRUE(jobs_.cancelled(1)); // the socket closed while j3 ran
}

TEST_F(SessionTest, CancelOnlyTheRunningJob) {
  socket_.text(cancel_text("j1")); // idle: nothing
  socket_.text(job_text("j1"));
  socket_.text(cancel_text("j2"));
  socket_.run([&] { EXPECT_FALSE(jobs_.cancelled(0)); });
  socket_.text(cancel_text("j1"));
  socket_.run([&] {
    EXPECT_TRUE(jobs_.cancelled(0));
    jobs_.report(0, JobFinished{"j1", JobFailed{"CANCELLED", "the job was cancelled"}});
  });
  socket_.idle();
  socket_.text(job_text("j2"));
  socket_.run([&] { EXPECT_FALSE(jobs_.cancelled(1)); }); // each job gets a fresh flag
  socket_.closed();
  run_session();
  EXPECT_EQ(socket_.sent, (std::vector<std::string>{
                              accepted("j1"), start("j1"),
                              encode_agent_error("j1", "CANCELLED", "the job was cancelled"),
                              accepted("j2"), start("j2")}));
}

TEST_F(SessionTest, AFullSendQueueHoldsTheReportsButNotACancellation) {
  socket_.text(job_text("j1"));
  socket_.run([&] {
    // Each event takes its bytes from the session's budget, as a job thread's do.
    ASSERT_NE(jobs_.started.at(0).report_budget, nullptr);
    auto budget = jobs_.started[0].report_budget;
    for (const char* text : {"a", "b"}) {
      ContentDelta event{text};
      ASSERT_TRUE(budget->acquire(event_bytes(event)));
      jobs_.report(0, JobEvent{"j1", event, BudgetHold(budget, event_bytes(event))});
    }
    EXPECT_GT(budget->held(), 0U);
    socket_.pending = kMaxQueuedSendBytes;
  });
  socket_.idle();
  socket_.text(cancel_text("j1"));
  socket_.run([&] {
    EXPECT_EQ(socket_.sent, (std::vector<std::string>{accepted("j1"), start("j1")}))
        << "nothing more while the queue is full";
    EXPECT_TRUE(jobs_.cancelled(0)) << "the cancellation was read all the same";
    EXPECT_GT(jobs_.started[0].report_budget->held(), 0U);
    jobs_.report(0, JobFinished{"j1", JobFailed{"CANCELLED", "the job was cancelled"}});
    socket_.pending = 0;
  });
  socket_.idle();
  socket_.closed();
  run_session();
  EXPECT_EQ(socket_.sent, (std::vector<std::string>{
                              accepted("j1"), start("j1"), delta("j1", "a"), delta("j1", "b"),
                              encode_agent_error("j1", "CANCELLED", "the job was cancelled")}));
  EXPECT_EQ(jobs_.started[0].report_budget->held(), 0U) << "sent events give their bytes back";
}

TEST(ByteBudget, WaitsWhileSpentAndGivesUpOnItsStop) {
  auto budget = std::make_shared<ByteBudget>(100);
  ASSERT_TRUE(budget->acquire(60));
  ASSERT_TRUE(budget->acquire(40));
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  EXPECT_FALSE(budget->acquire(
      1, [&] { return stop.load(); }, 10ms));
  stopper.join();
  std::thread freer([&] {
    std::this_thread::sleep_for(50ms);
    budget->release(60);
  });
  EXPECT_TRUE(budget->acquire(50)) << "waits until the bytes are given back";
  freer.join();
  budget->release(90);
  EXPECT_EQ(budget->held(), 0U);
  EXPECT_TRUE(budget->acquire(500)) << "something larger than the budget passes alone";
  {
    BudgetHold hold(budget, 500);
    BudgetHold copy = hold;
  }
  EXPECT_EQ(budget->held(), 0U);
  budget->close();
  EXPECT_FALSE(budget->acquire(1));
}

TEST_F(SessionTest, FailedSendCancelsTheJobAndEndsTheSession) {
  socket_.fail_send_at = 4; // the second event
  socket_.text(job_text("j1"));
  socket_.run([&] {
    jobs_.report(0, JobEvent{"j1", ContentDelta{"a"}});
    jobs_.report(0, JobEvent{"j1", ContentDelta{"b"}});
    jobs_.report(0, JobEvent{"j1", ContentDelta{"c"}});
  });
  socket_.idle();
  run_session();
  EXPECT_EQ(socket_.sent,
            (std::vector<std::string>{accepted("j1"), start("j1"), delta("j1", "a")}));
  EXPECT_TRUE(jobs_.cancelled(0));
  // The session is over: a late report goes nowhere.
  EXPECT_FALSE(jobs_.started[0].reports.send(JobFinished{"j1", JobCompleted{}}));
}

TEST_F(SessionTest, StopFlagCancelsTheJobWithinOnePass) {
  socket_.text(job_text("j1"));
  socket_.run([&] { stop_ = true; });
  socket_.text(job_text("never-read"));
  run_session();
  EXPECT_TRUE(jobs_.cancelled(0));
  EXPECT_EQ(socket_.sent, (std::vector<std::string>{accepted("j1"), start("j1")}));
}

TEST_F(SessionTest, JobThreadThatCannotStartEndsTheJob) {
  jobs_.refuse = true;
  socket_.text(job_text("j1"));
  socket_.run([&] { jobs_.refuse = false; });
  socket_.text(job_text("j2"));
  socket_.closed();
  run_session();
  EXPECT_EQ(
      socket_.sent,
      (std::vector<std::string>{
          accepted("j1"), start("j1"),
          encode_agent_error("j1", "SPAWN_FAILED",
                             "failed to start the job thread: Resource temporarily unavailable"),
          accepted("j2"), start("j2")}));
}

TEST_F(SessionTest, IdlePauseOnlyAfterAPassThatHandledNothing) {
  socket_.text(job_text("j1"));
  socket_.idle(); // nothing waiting: pause
  socket_.run([&] { jobs_.report(0, JobEvent{"j1", ContentDelta{"a"}}); }); // idle read, pause
  socket_.idle(); // the pass handled the event first: no pause
  socket_.closed();
  run_session();
  EXPECT_EQ(clock_.sleeps, 2);
}

// The whole road with the real runner: a fake tool, a job thread, and the socket closing while
// the tool still runs.
TEST(SessionWithRunner, ClosingTheSocketKillsTheTool) {
  test::TempDir dir;
  auto pidfile = dir.path() / "tool.pid";
  auto tool = testing::write_script(
      dir.path() / "fake-codex",
      "echo $$ > " + pidfile.string() +
          R"(; echo '{"type":"item.completed","item":{"type":"agent_message"},"delta":"working"}'; sleep 30)");
  test::ScopedEnv env("LOAMSTEAD_AGENT_CODEX_BIN", tool.string());
  // Never destroyed: the detached job thread may still use them while the process exits.
  static auto& launcher = *new platform::PosixProcessLauncher;
  static auto& job_clock = *new platform::SystemClock; // the job's own time, as long-lived
  RunnerLimits limits;
  limits.kill_grace = 300ms;
  limits.stream_linger = 300ms;
  ScriptedSocket socket;
  ManualClock clock;
  std::atomic<bool> stop{false};
  socket.text(job_text("j1", "codex"));
  socket.idle_until([&] { return socket.sent.size() >= 3; });
  socket.closed();
  run_relay_session(socket, stop,
                    SessionContext{thread_job_starter(launcher, job_clock, limits), clock, 20ms});
  EXPECT_EQ(socket.sent,
            (std::vector<std::string>{accepted("j1"), start("j1"), delta("j1", "working")}));
  pid_t pid = testing::read_pid(pidfile);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 250 && !testing::process_gone(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST(SessionWithRunner, JobEndToEnd) {
  test::TempDir dir;
  auto tool = testing::write_script(dir.path() / "fake-gemini",
                                    R"(echo "answer for $(cat) $1"; echo 'password=x' >&2)");
  test::ScopedEnv env("LOAMSTEAD_AGENT_GEMINI_BIN", tool.string());
  static auto& launcher = *new platform::PosixProcessLauncher;
  static auto& job_clock = *new platform::SystemClock;
  ScriptedSocket socket;
  ManualClock clock;
  std::atomic<bool> stop{false};
  socket.text(job_text("j1", "gemini"));
  socket.idle_until([&] { return socket.sent.size() >= 5; });
  socket.closed();
  run_relay_session(socket, stop,
                    SessionContext{thread_job_starter(launcher, job_clock), clock, 20ms});
  EXPECT_EQ(socket.sent,
            (std::vector<std::string>{accepted("j1"), start("j1"),
                                      delta("j1", "answer for hi --prompt=\n"), done_event("j1"),
                                      encode_agent_done("j1", "answer for hi --prompt=", {})}));
}

} // namespace
} // namespace lm::relay
