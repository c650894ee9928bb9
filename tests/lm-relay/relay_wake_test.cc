// The relay session wakes on a job report at once: the report channel's eventfd, and the
// WebSocket relay socket polling its connection together with it. The socket's wait is made long
// (30 s) so that a read that blocks where it must not shows as a test that takes tens of seconds
// and fails its generous bound, never as a flaky one.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lm-relay/channel.h"
#include "lm-relay/relay_message.h"
#include "lm-relay/relay_session.h"
#include "lm-relay/websocket_relay_socket.h"
#include "platform/linux/system_services.h"

namespace lm::relay {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kLongWait = 30s;
constexpr auto kBound = 10s; // far below kLongWait, far above any scheduling delay

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakingChannel, EventfdIsReadableExactlyWhileValuesWaitOrSendersAreGone) {
  auto [sender, receiver] = make_waking_channel<int>();
  const int fd = receiver.wake_fd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(receiver.try_recv().value, 1);
  EXPECT_TRUE(readable(fd)); // one value still waits
  EXPECT_EQ(receiver.try_recv().value, 2);
  EXPECT_FALSE(readable(fd));
  ASSERT_TRUE(sender.send(3));
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(receiver.try_recv().value, 3);
  sender.reset();
  EXPECT_TRUE(readable(fd));
  EXPECT_EQ(receiver.try_recv().status, RecvStatus::kDisconnected);

  auto [plain_sender, plain_receiver] = make_channel<int>();
  EXPECT_EQ(plain_receiver.wake_fd(), -1);
}

// One end of a socket pair as the WebSocket's stream, with the descriptor and read-now mode of
// the real connection.
class PairStream final : public core::net::ByteStream {
public:
  explicit PairStream(int fd) : fd_(fd) {}
  ~PairStream() override { ::close(fd_); }
  core::net::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) return core::net::io_fail(core::net::IoError::from_errno(errno));
    return static_cast<std::size_t>(n);
  }
  core::net::IoResult<void> flush() override { return {}; }
  core::net::IoResult<void> set_read_timeout(std::chrono::nanoseconds) override { return {}; }
  bool is_tls() const override { return false; }
  int poll_fd() const override { return fd_; }
  void set_read_now(bool on) override { flags_ = on ? MSG_DONTWAIT : 0; }

protected:
  core::net::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    ssize_t n = ::recv(fd_, out.data(), out.size(), flags_);
    if (n < 0) return core::net::io_fail(core::net::IoError::from_errno(errno));
    return static_cast<std::size_t>(n);
  }

private:
  int fd_;
  int flags_ = 0;
};

// A server frame (unmasked) of one final text message.
std::string text_frame(std::string_view text) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  f.push_back(static_cast<char>(text.size())); // the texts here are under 126 bytes
  f.append(text);
  return f;
}

class WakeTest : public ::testing::Test {
protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = fds[1];
    ws_.emplace(std::make_unique<PairStream>(fds[0]), 1 << 20, 1 << 20);
    socket_.emplace(*ws_, std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait));
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }
  void peer_send(std::string_view bytes) const {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  int peer_ = -1;
  std::optional<core::net::WebSocket> ws_;
  std::optional<WebSocketRelaySocket> socket_;
};

TEST_F(WakeTest, WakeHalfFramesAndBufferedMessagesNeverWaitForTheTimeOut) {
  ASSERT_TRUE(socket_->waits_with_wake());
  auto [sender, receiver] = make_waking_channel<int>();
  const auto start = SteadyClock::now();

  // A report wakes the wait.
  ASSERT_TRUE(sender.send(1));
  EXPECT_EQ(socket_->recv_text_or_wake(receiver.wake_fd()).kind, RecvKind::kIdle);
  (void)receiver.try_recv();

  // Half a frame is kept and does not hold the read; the rest completes the message.
  const std::string frame = text_frame(R"({"type":"subscribed"})");
  peer_send(frame.substr(0, 5));
  EXPECT_EQ(socket_->recv_text_or_wake(receiver.wake_fd()).kind, RecvKind::kIdle);
  ASSERT_TRUE(sender.send(2)); // the connection holds nothing new: only the wake can end this wait
  EXPECT_EQ(socket_->recv_text_or_wake(receiver.wake_fd()).kind, RecvKind::kIdle);
  (void)receiver.try_recv();
  peer_send(frame.substr(5));
  RecvOutcome whole = socket_->recv_text_or_wake(receiver.wake_fd());
  EXPECT_EQ(whole.kind, RecvKind::kText);
  EXPECT_EQ(whole.text, R"({"type":"subscribed"})");

  // Two messages in one segment: the second comes out of the buffer without a poll.
  peer_send(text_frame("one") + text_frame("two"));
  EXPECT_EQ(socket_->recv_text_or_wake(receiver.wake_fd()).text, "one");
  EXPECT_EQ(socket_->recv_text_or_wake(receiver.wake_fd()).text, "two");

  EXPECT_LT(SteadyClock::now() - start, kBound);

  // The peer going away ends the wait as closed.
  ::close(peer_);
  peer_ = -1;
  EXPECT_EQ(socket_->recv_text_or_wake(receiver.wake_fd()).kind, RecvKind::kClosed);
}

TEST(WakeAfterHandshake, AFrameThatCameWithTheReplyHeadIsReadWithoutAPoll) {
  // The handshake's head reader puts back what followed the head: the peer's first frame is in the
  // stream's buffer before the session's first read, and nothing more comes on the connection.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto stream = std::make_unique<PairStream>(fds[0]);
  const std::string first = text_frame(R"({"v":1,"type":"agent_cancel","jobId":"j1"})");
  stream->unread(std::span(reinterpret_cast<const std::uint8_t*>(first.data()), first.size()));
  core::net::WebSocket ws(std::move(stream), 1 << 20, 1 << 20);
  WebSocketRelaySocket socket(ws, std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait));
  auto [sender, receiver] = make_waking_channel<int>();

  const auto start = SteadyClock::now();
  auto got = socket.recv_text_or_wake(receiver.wake_fd());
  EXPECT_EQ(got.kind, RecvKind::kText);
  EXPECT_EQ(got.text, R"({"v":1,"type":"agent_cancel","jobId":"j1"})");
  EXPECT_LT(SteadyClock::now() - start, kBound);
  ::close(fds[1]);
}

TEST_F(WakeTest, SessionSendsTheReportsOfAJobThatAnswersAtOnceWithoutWaitingForTheSocket) {
  platform::SystemClock clock;
  JobStarter starter = [](JobStart start) -> Result<void> {
    std::thread([s = std::move(start)]() mutable {
      s.reports.send(JobEvent{s.job_id, ContentDelta{"hi"}});
      s.reports.send(JobFinished{s.job_id, JobCompleted{std::string("hi"), {}}});
    }).detach();
    return {};
  };
  std::atomic<bool> stop{false};
  SessionContext context{starter, clock, 20ms};
  std::thread session([&] { run_relay_session(*socket_, stop, context); });

  const auto start = SteadyClock::now();
  peer_send(text_frame(R"({"v":1,"type":"agent_job","jobId":"j1","tool":"claude","prompt":"p"})"));
  // Read the session's frames (masked client frames) until the agent_done arrives.
  std::string raw;
  std::vector<std::string> texts;
  auto done = [&] {
    return !texts.empty() && texts.back().find(R"("type":"agent_done")") != std::string::npos;
  };
  while (!done() && SteadyClock::now() - start < kLongWait) {
    pollfd p{peer_, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) continue;
    char buf[4096];
    ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    texts.clear();
    std::size_t pos = 0;
    while (raw.size() - pos >= 6) {
      std::size_t len = static_cast<unsigned char>(raw[pos + 1]) & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        len = (static_cast<unsigned char>(raw[pos + 2]) << 8) |
              static_cast<unsigned char>(raw[pos + 3]);
        head = 4;
      }
      if (raw.size() - pos < head + 4 + len) break;
      std::string payload = raw.substr(pos + head + 4, len);
      for (std::size_t i = 0; i < len; ++i)
        payload[i] = static_cast<char>(payload[i] ^ raw[pos + head + i % 4]);
      texts.push_back(payload);
      pos += head + 4 + len;
    }
  }
  const auto elapsed = SteadyClock::now() - start;
  ::close(peer_); // the session's wait ends as closed
  peer_ = -1;
  session.join();
  EXPECT_LT(elapsed, kBound);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_NE(texts[0].find(R"("type":"job_accepted")"), std::string::npos);
  EXPECT_EQ(texts[2], encode_agent_event("j1", ContentDelta{"hi"}));
  EXPECT_EQ(texts[4], encode_agent_done("j1", std::string("hi"), {}));
}

} // namespace
} // namespace lm::relay
