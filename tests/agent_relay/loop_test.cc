// The reconnect loop: the pause schedule, fresh tickets, stopping, and the loop without
// automatic reconnection.
#include <thread>

#include <gtest/gtest.h>

#include "lm-relay/relay_loop.h"
#include "src/agent_relay/relay_worker.h"
#include "tests/agent_relay/relay_fakes.h"
#include "tests/support/test_support.h"

namespace lm::agent_relay {
namespace {

namespace net = core::net;
using relay::RelayConfig;
using relay::RelayLoopOptions;
using relay::run_agent_relay_loop;
using std::chrono::milliseconds;
using test::FakeAnswer;

constexpr std::string_view kTicket = R"({"data":{"token":"rt-%","ws_path":"/relay/dev-1"}})";

FakeAnswer ticket_reply(int n) {
  std::string body(kTicket);
  body.replace(body.find('%'), 1, std::to_string(n));
  return {FakeAnswer::Kind::kHttp, test::http_reply(200, body)};
}

RelayConfig config_for(std::string base = "http://127.0.0.1:8787") {
  RelayConfig config;
  config.base_url = std::move(base);
  config.auth_token = Secret(std::string("access-token"));
  config.device_id = "dev-1";
  return config;
}

std::vector<std::int64_t> ticket_times(const test::FakeRelayTransport& transport) {
  std::vector<std::int64_t> out;
  for (const auto& c : transport.connects()) {
    if (c.url.path == "/v1/assistant/agent-relay/token") out.push_back(c.at_ms);
  }
  return out;
}

TEST(RelayLoop, FailedTicketsArePacedOneTwoFourUpToThirtySeconds) {
  test::FakeClock clock;
  auto transport = std::make_shared<test::FakeRelayTransport>(
      clock, [](const auto&, int) { return FakeAnswer{}; });
  RelayConfig config = config_for();
  std::int64_t stopped_at = -1;
  clock.on_sleep = [&](milliseconds) {
    // Stop in the third slice of the 30 s pause that follows the eighth attempt.
    if (transport->connects().size() == 8 && clock.elapsed_ms() == 91'600) {
      config.stop->store(true);
      stopped_at = clock.elapsed_ms();
    }
  };
  RelayLoopOptions options{
      .clock = &clock,
      .client = net::HttpClientOptions{.transport = transport},
      .run_session = [](auto&, auto&, auto&, auto&) { ADD_FAILURE() << "no session"; }};

  EXPECT_TRUE(run_agent_relay_loop(config, options));
  EXPECT_EQ(ticket_times(*transport),
            (std::vector<std::int64_t>{0, 1'000, 3'000, 7'000, 15'000, 31'000, 61'000, 91'000}));
  for (milliseconds slept : clock.sleeps()) EXPECT_LE(slept, milliseconds(200));
  EXPECT_EQ(clock.elapsed_ms(), stopped_at) << "the loop ends before sleeping another slice";
}

TEST(RelayLoop, EachSessionGetsAFreshTicketAndResetsThePause) {
  test::FakeClock clock;
  auto transport = std::make_shared<test::FakeRelayTransport>(
      clock, [](const core::net::ParsedUrl& url, int index) {
        if (index >= 4) return FakeAnswer{}; // from the third cycle on, the API is unreachable
        if (url.websocket) return FakeAnswer{FakeAnswer::Kind::kWebSocket, {}};
        return ticket_reply(index / 2);
      });
  RelayConfig config = config_for();
  int sessions = 0;
  RelayLoopOptions options{.clock = &clock,
                           .client = net::HttpClientOptions{.transport = transport},
                           .run_session = [&](net::WebSocket&, const RelayConfig& seen,
                                              const std::atomic<bool>& stop, platform::Clock& c) {
                             ++sessions;
                             EXPECT_EQ(seen.device_id, "dev-1");
                             EXPECT_EQ(&stop, config.stop.get());
                             EXPECT_EQ(&c, &clock);
                           }};
  clock.on_sleep = [&](milliseconds) {
    if (transport->connects().size() == 7) config.stop->store(true);
  };

  EXPECT_TRUE(run_agent_relay_loop(config, options));
  EXPECT_EQ(sessions, 2);
  // Sessions at 0 and 1 s (each followed by a 1 s pause), then failures paced 2 and 4 s.
  EXPECT_EQ(ticket_times(*transport), (std::vector<std::int64_t>{0, 1'000, 2'000, 4'000, 8'000}));
  auto connects = transport->connects();
  ASSERT_GE(connects.size(), 4u);
  EXPECT_NE(connects[1].script->written.find("X-Agent-Relay-Token: rt-0\r\n"), std::string::npos);
  EXPECT_NE(connects[3].script->written.find("X-Agent-Relay-Token: rt-1\r\n"), std::string::npos);
}

TEST(RelayLoop, AStopBeforeTheFirstAttemptMakesNoRequest) {
  test::FakeClock clock;
  auto transport = std::make_shared<test::FakeRelayTransport>(
      clock, [](const auto&, int) { return FakeAnswer{}; });
  RelayConfig config = config_for();
  config.stop->store(true);
  RelayLoopOptions options{.clock = &clock,
                           .client = net::HttpClientOptions{.transport = transport},
                           .run_session = [](auto&, auto&, auto&, auto&) {}};
  EXPECT_TRUE(run_agent_relay_loop(config, options));
  EXPECT_TRUE(transport->connects().empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RelayLoop, AWorkerReplacedBeforeItRanBuildsNoClient) {
  test::FakeClock clock;
  RelayConfig config = config_for();
  config.stop->store(true);
  // A client that cannot be built would fail the loop, if the loop got as far as building it.
  RelayLoopOptions options{
      .clock = &clock,
      .client = net::HttpClientOptions{.extra_trust_anchors_pem = "not a certificate"},
      .run_session = [](auto&, auto&, auto&, auto&) {}};
  EXPECT_TRUE(run_agent_relay_loop(config, options));
}

TEST(RelayLoop, AStopDuringTheTicketRequestOpensNoConnection) {
  test::FakeClock clock;
  RelayConfig config = config_for();
  auto transport =
      std::make_shared<test::FakeRelayTransport>(clock, [&](const core::net::ParsedUrl& url, int) {
        if (url.websocket) return FakeAnswer{FakeAnswer::Kind::kWebSocket, {}};
        config.stop->store(true); // replaced while the request was on its way
        return ticket_reply(0);
      });
  RelayLoopOptions options{.clock = &clock,
                           .client = net::HttpClientOptions{.transport = transport},
                           .run_session = [](auto&, auto&, auto&, auto&) {
                             ADD_FAILURE() << "no session after a stop";
                           }};
  EXPECT_TRUE(run_agent_relay_loop(config, options));
  ASSERT_EQ(transport->connects().size(), 1u);
  EXPECT_FALSE(transport->connects()[0].url.websocket);
}

TEST(RelayLoop, WithoutReconnectTheFirstFailureEndsTheThreadWithOneWarning) {
  test::CapturingSink sink;
  test::FakeClock clock;
  bool reachable = false;
  auto transport = std::make_shared<test::FakeRelayTransport>(
      clock, [&](const core::net::ParsedUrl& url, int index) {
        if (!reachable) return FakeAnswer{};
        if (url.websocket) return FakeAnswer{FakeAnswer::Kind::kWebSocket, {}};
        return ticket_reply(index);
      });
  int sessions = 0;
  RelayLoopOptions options{.clock = &clock,
                           .client = net::HttpClientOptions{.transport = transport},
                           .run_session = [&](auto&, auto&, auto&, auto&) { ++sessions; }};

  RelayConfig failing = config_for();
  failing.auto_reconnect = false;
  agent_relay::run_agent_relay_thread(std::move(failing), options);
  EXPECT_EQ(transport->connects().size(), 1u);
  auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "loamstead_app_lib::agent_relay");
  EXPECT_EQ(events[0].level, log::Level::kWarn);
  EXPECT_EQ(events[0].field("message"), "agent-relay handler exited");
  EXPECT_TRUE(std::string(events[0].field("error")).starts_with("failed to reach 127.0.0.1: "))
      << events[0].field("error");
  for (const auto& field : events[0].fields) {
    EXPECT_EQ(field.value.find("access-token"), std::string::npos);
    EXPECT_EQ(field.value.find("dev-1"), std::string::npos);
  }

  reachable = true;
  RelayConfig once = config_for();
  once.auto_reconnect = false;
  agent_relay::run_agent_relay_thread(std::move(once), options);
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(sink.events().size(), 1u) << "a session that ran ends the loop without an event";
  EXPECT_TRUE(clock.sleeps().empty());
}

// Sleeps nothing until switched to real time, so a test reaches the 30 s pause at once and then
// watches the real slices.
class FastForwardClock final : public platform::Clock {
public:
  std::int64_t now_unix_ms() override { return 0; }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(milliseconds duration) override {
    if (real.load()) std::this_thread::sleep_for(duration);
  }
  std::atomic<bool> real{false};
};

TEST(RelayLoop, AStopDuringARealThirtySecondPauseEndsTheLoopWithinASlice) {
  FastForwardClock clock;
  test::FakeClock stamps;
  std::atomic<int> attempts{0};
  auto transport = std::make_shared<test::FakeRelayTransport>(stamps, [&](const auto&, int) {
    // The sixth attempt fails like the others and is followed by the 30 s pause, slept for real.
    if (++attempts == 6) clock.real.store(true);
    return FakeAnswer{};
  });
  RelayConfig config = config_for();
  auto stop = config.stop;
  RelayLoopOptions options{.clock = &clock,
                           .client = net::HttpClientOptions{.transport = transport},
                           .run_session = [](auto&, auto&, auto&, auto&) {}};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    EXPECT_TRUE(run_agent_relay_loop(config, options));
    returned.store(true);
  });
  while (attempts.load() < 6) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_FALSE(returned.load());
  const auto stopped = std::chrono::steady_clock::now();
  stop->store(true);
  worker.join();
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - stopped);
  EXPECT_LE(took.count(), 450) << "one pause slice is 200 ms";
  EXPECT_EQ(attempts.load(), 6) << "no ticket request after the stop";
}

} // namespace
} // namespace lm::agent_relay
