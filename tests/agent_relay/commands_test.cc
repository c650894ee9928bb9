// agent_relay_start and agent_relay_stop: argument rules, the keep rule, restarts, stopping
// without waiting, and the failures of the state and the thread start.
#include <algorithm>
#include <filesystem>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "platform/linux/system_services.h"
#include "src/agent_relay/relay_commands.h"
#include "src/agent_relay/relay_worker.h"
#include "tests/agent_relay/relay_fakes.h"
#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace lm::agent_relay {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kBase = "http://127.0.0.1:8787";

// Workers that never reach a network: every connection is refused and retried after a short
// delay unit. The fixture counts thread starts and waits for every worker to end.
class RelayCommands : public ::testing::Test {
protected:
  RelayCommands() {
    auto transport = std::make_shared<test::FakeRelayTransport>(
        stamps_, [](const auto&, int) { return test::FakeAnswer{}; });
    configure(state_, transport);
  }
  ~RelayCommands() override {
    (void)agent_relay_stop(state_);
    wait_all_finished();
  }

  void configure(AgentRelayState& state, std::shared_ptr<core::net::Transport> transport) {
    // These tests restart faster than stopped workers end; the bound has tests of its own.
    state.workers = std::make_shared<RelayWorkerGate>(1000);
    state.settings.loop.delay_unit = milliseconds(1);
    state.settings.loop.client = core::net::HttpClientOptions{.transport = std::move(transport)};
    state.settings.loop.run_session = [](auto&, auto&, auto&, auto&) {};
    state.settings.start_thread = [this](std::function<void()> body) {
      ++starts_;
      return start_named_detached_thread(std::move(body));
    };
  }

  Result<void> start(std::string_view device_id, std::string_view token) {
    auto result = agent_relay_start(state_, platform_, device_id, token, kBase);
    if (state_.handle) finished_.push_back(state_.handle->finished);
    return result;
  }

  void wait_all_finished() {
    for (const auto& flag : finished_) {
      for (int i = 0; i < 400 && !flag->load(); ++i) std::this_thread::sleep_for(milliseconds(5));
      EXPECT_TRUE(flag->load()) << "a stopped worker ends by itself";
    }
  }

  platform::SystemClock clock_;
  platform::Platform platform_{.clock = &clock_};
  test::FakeClock stamps_;
  AgentRelayState state_;
  int starts_ = 0;
  std::vector<std::shared_ptr<const std::atomic<bool>>> finished_;
};

struct Call {
  std::string_view device_id;
  std::string_view token;
};

TEST_F(RelayCommands, KeepRule) {
  struct Case {
    std::string_view name;
    Call first, second;
    bool kept;
  } cases[] = {
      {"same device and token", {"dev-1", "tok"}, {"dev-1", "tok"}, true},
      {"white space around the device id", {" \tdev-1\u3000", "tok"}, {"dev-1", "tok"}, true},
      {"bare id first", {"dev-1", "tok"}, {"\ndev-1 ", "tok"}, true},
      {"new token", {"dev-1", "tok"}, {"dev-1", "tok2"}, false},
      {"token with a leading space", {"dev-1", "tok"}, {"dev-1", " tok"}, false},
      {"other device", {"dev-1", "tok"}, {"dev-2", "tok"}, false},
      {"device ids differing in case", {"dev-1", "tok"}, {"DEV-1", "tok"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)agent_relay_stop(state_);
    starts_ = 0;
    ASSERT_TRUE(start(c.first.device_id, c.first.token));
    auto first_stop = state_.handle->stop;
    ASSERT_TRUE(start(c.second.device_id, c.second.token));
    EXPECT_EQ(starts_, c.kept ? 1 : 2);
    EXPECT_EQ(first_stop->load(), !c.kept);
    ASSERT_TRUE(state_.handle);
    EXPECT_FALSE(state_.handle->stop->load());
    EXPECT_EQ(state_.handle->device_id, unicode::trim_white_space(c.second.device_id));
    EXPECT_EQ(state_.handle->token_sha256, sha256(c.second.token));
  }
}

TEST_F(RelayCommands, AWorkerThatEndedOnItsOwnIsReplacedBySameArguments) {
  // A client that cannot be built ends the loop at once, as a failed worker would.
  state_.settings.loop.client =
      core::net::HttpClientOptions{.extra_trust_anchors_pem = "not a certificate"};
  test::CapturingSink sink;
  ASSERT_TRUE(start("dev-1", "tok"));
  auto first = state_.handle->finished;
  for (int i = 0; i < 400 && !first->load(); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(first->load());
  ASSERT_TRUE(start("dev-1", "tok"));
  EXPECT_EQ(starts_, 2);
  wait_all_finished();
  for (const auto& event : sink.events()) {
    EXPECT_EQ(event.field("message"), "agent-relay handler exited");
    for (const auto& field : event.fields) EXPECT_EQ(field.value.find("dev-1"), std::string::npos);
  }
}

TEST_F(RelayCommands, ArgumentRulesLeaveARunningRelayAlone) {
  std::string e_acute_128;
  for (int i = 0; i < 128; ++i) e_acute_128 += "\xc3\xa9"; // 256 bytes, 128 characters
  const std::string token_8192(8192, 't');
  struct Case {
    std::string_view name;
    std::string device_id, token;
    std::string_view want; // empty: accepted
  } cases[] = {
      {"empty id", "", "tok", "invalid device_id"},
      {"white space only", " \t\u3000\u00a0\n", "tok", "invalid device_id"},
      {"256 bytes after trimming", "  " + e_acute_128 + " ", "tok", ""},
      {"257 bytes", e_acute_128 + "x", "tok", "invalid device_id"},
      {"empty token", "dev-1", "", "invalid auth_token"},
      {"8192-byte token", "dev-1", token_8192, ""},
      {"8193-byte token", "dev-1", token_8192 + "t", "invalid auth_token"},
      {"both bad: the device id first", "", "", "invalid device_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start("running", "running-token"));
    auto running = state_.handle->stop;
    auto result = start(c.device_id, c.token);
    if (c.want.empty()) {
      EXPECT_TRUE(result) << result.error().message;
      EXPECT_TRUE(running->load()) << "a valid start with new arguments replaces the relay";
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.want);
      EXPECT_FALSE(running->load());
      EXPECT_EQ(state_.handle->device_id, "running");
    }
  }
}

TEST_F(RelayCommands, StopNeverWaitsAndMayBeRepeated) {
  EXPECT_TRUE(agent_relay_stop(state_));
  ASSERT_TRUE(start("dev-1", "tok"));
  auto stop = state_.handle->stop;
  auto finished = state_.handle->finished;
  EXPECT_TRUE(agent_relay_stop(state_));
  EXPECT_TRUE(stop->load());
  EXPECT_FALSE(state_.handle);
  EXPECT_TRUE(agent_relay_stop(state_));
  wait_all_finished();
  // After a stop the same arguments start a new worker.
  ASSERT_TRUE(start("dev-1", "tok"));
  EXPECT_EQ(starts_, 2);
}

TEST_F(RelayCommands, AThreadThatCannotStartLeavesNoRelay) {
  ASSERT_TRUE(start("dev-1", "tok"));
  auto previous = state_.handle->stop;
  state_.settings.start_thread = [](std::function<void()>) -> Result<void> {
    return fail(ErrorCode::kUnavailable, "Resource temporarily unavailable");
  };
  auto result = start("dev-1", "tok2");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "failed to start agent-relay thread: Resource temporarily unavailable");
  EXPECT_TRUE(previous->load());
  EXPECT_FALSE(state_.handle);
}

TEST_F(RelayCommands, AFailureUnderTheLockPoisonsTheState) {
  state_.settings.start_thread = [](std::function<void()>) -> Result<void> {
    throw std::bad_alloc();
  };
  EXPECT_FALSE(start("dev-1", "tok"));
  for (auto result : {agent_relay_stop(state_), start("dev-1", "tok")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "agent-relay state poisoned");
  }
  // Argument checks still come first.
  EXPECT_EQ(start("", "tok").error().message, "invalid device_id");
}

// A starter that keeps the bodies to run them when a test says so.
struct HeldStarts {
  std::vector<std::function<void()>> bodies;
  bool refuse = false;
  WorkerThreadStarter starter() {
    return [this](std::function<void()> body) -> Result<void> {
      if (refuse) return fail(ErrorCode::kUnavailable, "Resource temporarily unavailable");
      bodies.push_back(std::move(body));
      return {};
    };
  }
};

TEST(RelayWorkerGate, StartsUpToTheBoundThenKeepsOnlyTheNewestPending) {
  auto gate = std::make_shared<RelayWorkerGate>(2);
  HeldStarts held;
  std::vector<std::string> log;
  auto worker = [&](std::string name) {
    return RelayWorkerGate::Worker{[&log, name] { log.push_back("ran " + name); },
                                   [&log, name] { log.push_back("dropped " + name); },
                                   held.starter()};
  };
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(gate->submit(worker(name)));
  EXPECT_EQ(held.bodies.size(), 2u) << "a and b start; c waits and d replaces it unrun";
  EXPECT_EQ(gate->live(), 2u);
  EXPECT_TRUE(gate->has_pending());
  EXPECT_EQ(log, std::vector<std::string>{"dropped c"});

  held.bodies[0](); // a ends: d takes its place
  EXPECT_EQ(held.bodies.size(), 3u);
  EXPECT_EQ(gate->live(), 2u);
  EXPECT_FALSE(gate->has_pending());

  // A deferred start that fails drops its worker and frees the slot.
  ASSERT_TRUE(gate->submit(worker("e")));
  held.refuse = true;
  held.bodies[1](); // b ends; e cannot start
  EXPECT_EQ(gate->live(), 1u);
  EXPECT_FALSE(gate->has_pending());
  // An immediate start that fails is the caller's error and takes no slot.
  auto refused = gate->submit(worker("f"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Resource temporarily unavailable");
  EXPECT_EQ(gate->live(), 1u);
  held.bodies[2](); // d ends
  EXPECT_EQ(gate->live(), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"dropped c", "ran a", "ran b", "dropped e", "ran d"}));
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// A page that restarts the relay in a loop, with every ticket request hanging as on a network that
// drops packets: the live workers stay within the bound, the replaced pending ones never ask for
// a ticket, and after a stop every thread is gone.
TEST(RelayRestarts, LiveWorkersStayWithinTheBound) {
  platform::SystemClock clock;
  platform::Platform platform{.clock = &clock};
  test::FakeClock stamps;
  std::atomic<bool> release{false};
  auto transport = std::make_shared<test::FakeRelayTransport>(stamps, [&](const auto&, int) {
    while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
    return test::FakeAnswer{};
  });
  AgentRelayState state;
  state.settings.loop.delay_unit = milliseconds(1);
  state.settings.loop.client = core::net::HttpClientOptions{.transport = transport};
  state.settings.loop.run_session = [](auto&, auto&, auto&, auto&) {};
  const std::size_t idle = thread_count();

  // The first workers each get as far as their hanging ticket request...
  for (std::size_t i = 0; i < kMaxLiveRelayWorkers; ++i) {
    ASSERT_TRUE(agent_relay_start(state, platform, "dev-1", "tok-" + std::to_string(i), kBase));
    for (int wait = 0; wait < 1000 && transport->connects().size() <= i; ++wait)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(transport->connects().size(), i + 1);
  }
  // ...then the page restarts as fast as it can.
  std::size_t most_live = 0, most_threads = 0;
  for (int i = kMaxLiveRelayWorkers; i < 300; ++i) {
    ASSERT_TRUE(agent_relay_start(state, platform, "dev-1", "tok-" + std::to_string(i), kBase));
    most_live = std::max(most_live, state.workers->live());
    most_threads = std::max(most_threads, thread_count());
  }
  EXPECT_EQ(most_live, kMaxLiveRelayWorkers);
  EXPECT_EQ(most_threads, idle + kMaxLiveRelayWorkers);
  EXPECT_TRUE(state.workers->has_pending());
  // The newest start is the one the state keeps, even while it waits for a slot.
  ASSERT_TRUE(state.handle);
  EXPECT_FALSE(state.handle->has_finished());
  auto newest = state.handle->stop;
  ASSERT_TRUE(agent_relay_start(state, platform, "dev-1", "tok-299", kBase));
  EXPECT_EQ(state.handle->stop, newest) << "the keep rule holds for a pending worker";
  EXPECT_FALSE(newest->load());

  ASSERT_TRUE(agent_relay_stop(state));
  release = true;
  for (int i = 0; i < 1000 && (state.workers->live() > 0 || thread_count() > idle); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(state.workers->live(), 0u);
  EXPECT_FALSE(state.workers->has_pending());
  EXPECT_EQ(thread_count(), idle);
  // Only the workers that ran asked for a ticket; each saw its stop when the request returned.
  EXPECT_EQ(transport->connects().size(), kMaxLiveRelayWorkers);
}

TEST(RelayCommandArms, AnswerNullOrThePlainErrorText) {
  test::FakeClock stamps;
  static auto& clock = *new platform::SystemClock; // the worker sleeps on it, to the very end
  test::CommandHarness harness(platform::Platform{.clock = &clock});
  auto state = harness.states().get<AgentRelayState>();
  ASSERT_TRUE(state);
  std::atomic<int> tickets{0};
  state->settings.loop.delay_unit = milliseconds(1);
  state->settings.loop.run_session = [](auto&, auto&, auto&, auto&) {};
  state->settings.loop.client =
      core::net::HttpClientOptions{.transport = std::make_shared<test::FakeRelayTransport>(
                                       stamps, [&](const core::net::ParsedUrl& url, int) {
                                         // The harness speaks for production: the relay asks the
                                         // production API.
                                         EXPECT_EQ(url.host, "api.loamstead.app");
                                         EXPECT_TRUE(url.tls);
                                         ++tickets;
                                         return test::FakeAnswer{};
                                       })};

  EXPECT_EQ(harness.call("agent_relay_start", R"({"deviceId":" dev-1 ","authToken":"tok"})").dump(),
            "ok null");
  ASSERT_TRUE(state->handle);
  auto finished = state->handle->finished;
  EXPECT_EQ(harness.call("agent_relay_start", R"({"deviceId":"  ","authToken":"tok"})").dump(),
            R"(err "invalid device_id")");
  EXPECT_EQ(harness.call("agent_relay_start", R"({"deviceId":"dev-1"})").dump(),
            "err \"invalid args `authToken` for command `agent_relay_start`: command "
            "agent_relay_start missing "
            "required key authToken\"");
  for (int i = 0; i < 400 && tickets.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_GE(tickets.load(), 1) << "the started worker asks for a ticket";
  EXPECT_EQ(harness.call("agent_relay_stop").dump(), "ok null");
  EXPECT_EQ(harness.call("agent_relay_stop").dump(), "ok null");
  for (int i = 0; i < 400 && !finished->load(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(finished->load());
}

} // namespace
} // namespace lm::agent_relay
