// Registration, local identity, end of session and the client's time-outs against the scripted
// REST server, with the identity behind a fake.
#include <atomic>

#include <gtest/gtest.h>

#include "src/commands/error_objects.h"
#include "src/rdp/commands/device_commands.h"
#include "src/rdp/commands/device_summary.h"
#include "src/rdp/commands/os_release.h"
#include "src/rdp/commands/session_commands.h"
#include "tests/rdp/api_server_process.h"
#include "tests/support/command_harness.h"

namespace lm::rdp {
namespace {

const std::string kHash(64, 'e');

class FakeIdentity final : public IdentityPort, public LoadedIdentity {
public:
  FakeIdentity() {
    bundle_ = {1,
               "X25519+ML-KEM-768",
               "Ed25519+ML-DSA-65",
               {0xde, 0xad, 0xbe, 0xef},
               {1, 2, 3, 4, 5},
               1700000000,
               1700000000 + 63072000,
               std::nullopt};
  }
  RdpResult<std::shared_ptr<LoadedIdentity>> load() override {
    ++loads;
    if (load_error) return tl::unexpected(*load_error);
    return std::shared_ptr<LoadedIdentity>(this, [](LoadedIdentity*) {});
  }
  BundleSnapshot bundle() const override {
    if (digest_error) return {bundle_, tl::unexpected(*digest_error)};
    return {bundle_, kHash};
  }
  std::pair<std::string, std::string> alg_ids() const override {
    return {bundle_.kem_alg_id, bundle_.sig_alg_id};
  }
  std::pair<std::uint64_t, std::uint64_t> validity() const override {
    return {bundle_.valid_from, bundle_.valid_until};
  }
  std::string pubkey_hash_hex() const override { return digest_error ? "<hash-error>" : kHash; }

  std::atomic<int> loads = 0;
  std::optional<RdpCommandError> load_error;
  std::optional<std::string> digest_error;
  rdp_crypto::IdentityBundle bundle_;
};

class DeviceCommands : public ::testing::Test {
protected:
  ApiClientFactory client(long timeout_ms = 5000) {
    return [this, timeout_ms](std::string token) {
      return api::ApiClient(server_.base_url() + "/", std::move(token), timeout_ms);
    };
  }
  std::string reg(std::string_view name, std::string token = "tok") {
    auto r = register_self(name, std::move(token), identity_, os_, client());
    return r ? "ok " + *r : "err " + app::rdp_error_to_invoke_error(r.error());
  }
  static std::string text(const RdpResult<void>& r) { return r ? "ok" : r.error().display(); }

  test::ApiServerProcess server_;
  FakeIdentity identity_;
  HostOs os_{"linux", "Debian GNU/Linux 12 (bookworm)"};
};

TEST_F(DeviceCommands, RegistrationSendsTheBundleAndReturnsTheSummary) {
  server_.script(
      R"([{"status":201,"body":{"success":true,"data":{"device_id":"dev-1","registered_at":"2024-01-01T00:00:00Z"}}}])");
  EXPECT_EQ(
      reg("Laptop"),
      R"(ok {"id":"dev-1","device_name":"Laptop","os_family":"linux","last_seen_at":"2024-01-01T00:00:00Z",)"
      R"("capabilities":null,"pq_identity_pubkey_hash":")" +
          kHash + R"(","is_active":true})");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/rdp/devices");
  EXPECT_EQ(
      reqs[0]["body"].get<std::string>(),
      R"({"device_identifier":")" + kHash +
          R"j(","device_name":"Laptop","os_family":"linux","os_version":"Debian GNU/Linux 12 (bookworm)",)j"
          R"("app_version":"1.0.0","capabilities":{"audio_codecs":"opus","can_run_agent":true,"max_fps":60,)"
          R"("max_resolution":"1920x1080","video_codecs":["H264"]},"pq_kem_alg_id":"X25519+ML-KEM-768",)"
          R"("pq_sig_alg_id":"Ed25519+ML-DSA-65","pq_identity_bundle":{"version":1,"kem_alg_id":"X25519+ML-KEM-768",)"
          R"("sig_alg_id":"Ed25519+ML-DSA-65","public_key_kem":"3q2+7w==","public_key_sig":"AQIDBAU=",)"
          R"("valid_from":1700000000,"valid_until":1763072000}})");

  // The fingerprint the page is shown locally is the one registered.
  auto local = get_local_identity(identity_);
  ASSERT_TRUE(local);
  EXPECT_EQ(
      *local,
      R"({"kem_alg_id":"X25519+ML-KEM-768","pubkey_hash_hex":")" + kHash +
          R"(","sig_alg_id":"Ed25519+ML-DSA-65","valid_from":1700000000,"valid_until":1763072000})");
}

TEST_F(DeviceCommands, RegistrationNamesAndReplies) {
  server_.script(R"([{"body":{"device_id":"bare"}},
                     {"body":{"success":true,"data":{"device_id":"d"}}},
                     {"body":{"success":true,"data":{"registered_at":"t"}}},
                     {"status":409,"body":{"success":true,"data":{"registered_at":"t"}}},
                     {"status":409,"body":{"success":false,"error":{"code":"conflict","message":"busy"}}}])");
  EXPECT_TRUE(reg("").starts_with(
      R"(ok {"id":"bare","device_name":"Loamstead remote window","os_family":"linux","last_seen_at":null)"));
  EXPECT_TRUE(
      reg("My\u202e PC\u200b")
          .starts_with(
              R"(ok {"id":"d","device_name":"My PC","os_family":"linux","last_seen_at":null)"));
  EXPECT_TRUE(reg("n").starts_with(R"(err {"code":"network_error")"));
  EXPECT_NE(reg("n").find("api: HTTP 409 Conflict: "), std::string::npos);
  EXPECT_EQ(
      reg("n"),
      R"(err {"code":"conflict","hint":"Another concurrent request is in progress. Wait a second and retry.","message":"api error (conflict): busy"})");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_NE(reqs[0]["body"].get<std::string>().find(R"("device_name":"Loamstead remote window")"),
            std::string::npos);
  EXPECT_NE(reqs[1]["body"].get<std::string>().find(R"("device_name":"My PC")"), std::string::npos);
}

TEST_F(DeviceCommands, RegistrationFailuresBeforeTheRequest) {
  server_.script(R"([{"body":{"device_id":"d"}}])");
  EXPECT_TRUE(reg(std::string(256, 'n'), "").starts_with("ok "));
  const int loads_after_ok = identity_.loads;
  EXPECT_EQ(
      reg(std::string(257, 'n'), std::string(9000, 't')),
      R"j(err {"code":"session_error","hint":"Retry. If the problem persists, copy the details below and contact support.","message":"session error: device_name exceeds max length (257 > 256)"})j");
  EXPECT_TRUE(
      reg("n", std::string(8193, 't')).find("auth_token exceeds max length (8193 > 8192)") !=
      std::string::npos);
  EXPECT_EQ(identity_.loads, loads_after_ok); // refused before any identity load

  identity_.digest_error = "bundle encoding exceeds 16384 bytes";
  EXPECT_EQ(
      reg("n").substr(0, 100),
      R"(err {"code":"network_error","hint":"Check your internet connection and retry. If you are on a corpor)");
  EXPECT_NE(reg("n").find(
                R"("message":"network error: hash bundle: bundle encoding exceeds 16384 bytes")"),
            std::string::npos);
  identity_.digest_error.reset();
  identity_.load_error = RdpCommandError::crypto("file decrypt failed");
  EXPECT_TRUE(reg("n").starts_with(R"(err {"code":"crypto_error")"));
  EXPECT_EQ(server_.requests().size(), 1u); // only the first, accepted call reached the platform
}

// A token that would end the Authorization line or cut it short is refused before anything is
// sent; the error names the header, never the value.
TEST_F(DeviceCommands, TokenThatWouldChangeTheHeaderIsRefusedBeforeSending) {
  using namespace std::string_literals;
  const std::string kTokens[] = {
      "t\r\nX-Injected: 1"s, "t\nX-Injected: 1"s, "t\rX"s, "t\0rest"s, "\0"s, "t\x7f"s, "\x1b[0m"s};
  for (const std::string& token : kTokens) {
    SCOPED_TRACE(json::quote(token));
    const std::string r = reg("n", token);
    EXPECT_TRUE(r.starts_with("err ")) << r;
    EXPECT_NE(r.find("POST /v1/rdp/devices: invalid request: control character in the value of "
                     "header Authorization"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("Injected"), std::string::npos) << r;
    EXPECT_EQ(r.find("rest"), std::string::npos) << r;
  }
  EXPECT_EQ(server_.requests().size(), 0u); // no request left

  // A tab is header text: the token goes out whole.
  server_.script(R"([{"body":{"device_id":"d"}}])");
  EXPECT_TRUE(reg("n", "a\tb").starts_with("ok "));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> auth;
  for (const auto& h : reqs[0]["headers"]) {
    if (h[0].get<std::string>() == "Authorization") auth.push_back(h[1].get<std::string>());
  }
  EXPECT_EQ(auth, std::vector<std::string>{"Bearer a\tb"});
}

TEST_F(DeviceCommands, LocalIdentityFailureIsCryptoError) {
  identity_.load_error = RdpCommandError::crypto("no data_local_dir");
  auto r = get_local_identity(identity_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "crypto error: no data_local_dir");
}

class RecordingSession final : public ActiveSession {
public:
  explicit RecordingSession(std::string* reason) : reason_(reason) {}
  void end(std::string_view reason) override { *reason_ = std::string(reason); }

private:
  std::string* reason_;
};

TEST_F(DeviceCommands, EndSessionEndsTheLocalSessionFirst) {
  SessionRegistry registry;
  std::string ended;
  ASSERT_TRUE(registry.insert("s-1", std::make_unique<RecordingSession>(&ended)));
  server_.script(R"([{"status":500,"body":"oops"},{"body":{"success":true,"data":{"x":1}}}])");
  EXPECT_EQ(text(end_session("t", "s-1", "\u00a0", &registry, client())),
            "network error: api: HTTP 500 Internal Server Error: oops");
  EXPECT_EQ(ended, "Loamstead remote window");
  EXPECT_EQ(registry.remove("s-1"), nullptr);
  EXPECT_EQ(text(end_session("t", "s-1", "bye", &registry, client())), "ok");
  EXPECT_EQ(text(end_session("t", std::string(129, 's'), "", &registry, client())),
            "session error: invalid session_id: len=129");
  EXPECT_EQ(text(end_session("t", "s", std::string(1025, 'r'), &registry, client())),
            "session error: end_reason exceeds max length (1025 > 1024)");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["body"], R"({"end_reason":"bye"})");
}

TEST_F(DeviceCommands, WholeRequestTimeOut) {
  server_.script(
      R"([{"stall_before_head_s":3},{"stall_after_head_s":3,"body":"{\"success\":true,\"data\":{}}"}])");
  const auto fast = client(300);
  auto head = trust_device("t", "v", "h", kHash, json::Value(nullptr), fast);
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().display().starts_with("network error: POST /v1/rdp/devices/h/trust: "))
      << head.error().display();
  EXPECT_NE(head.error().display().find("imed out"), std::string::npos) << head.error().display();
  auto body = untrust_device("t", "v", "h", fast);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().display().starts_with("network error: read body: "))
      << body.error().display();
}

// The page's device records: members in declared order, the platform's capabilities document
// with its keys in byte order, texts escaped.
TEST(DeviceSummary, ListTextIsPinned) {
  auto caps = json::parse_strict(R"({"z":1,"a":[true,{"y":2.50,"b":null}],"F":"\u0000"})");
  ASSERT_TRUE(caps);
  std::vector<DeviceSummary> list(2);
  list[0] = {"d-1", "Lap\"top\\", "linux", "2024-05-01", *caps, "h1", false};
  list[1] = {"d-2", "Two\u2028", "", std::nullopt, json::Value(nullptr), "", true};
  EXPECT_EQ(write_device_summary_list({}), "[]");
  EXPECT_EQ(
      write_device_summary_list(list),
      R"([{"id":"d-1","device_name":"Lap\"top\\","os_family":"linux","last_seen_at":"2024-05-01",)"
      R"("capabilities":{"F":"\u0000","a":[true,{"b":null,"y":2.5}],"z":1},)"
      R"("pq_identity_pubkey_hash":"h1","is_active":false},)"
      R"({"id":"d-2","device_name":"Two)"
      "\u2028"
      R"(","os_family":"","last_seen_at":null,"capabilities":null,"pq_identity_pubkey_hash":"",)"
      R"("is_active":true}])");
  EXPECT_EQ("[" + write_device_summary(list[1]) + "]", write_device_summary_list({list[1]}));
}

TEST(SessionCommands, StartAnswersThatTheTransportIsMissing) {
  test::CommandHarness h;
  auto host = h.call("rdp_start_host_session",
                     R"({"authToken":"","args":{"viewer_device_id":"","viewer_user_id":"",
                     "viewer_pubkey_hash":"","signaling_session_id":""}})");
  EXPECT_EQ(host.dump(), "err " + app::rdp_error_to_invoke_error(start_host_session_unavailable()));
  EXPECT_NE(host.json.find("session error: rdp transport not yet available \u2014 "),
            std::string::npos);
  EXPECT_NE(host.json.find("All other RDP commands work."), std::string::npos);
  auto viewer =
      h.call("rdp_start_viewer_session", R"({"authToken":"x","args":["a","b","c","d","e",null]})");
  EXPECT_EQ(viewer.dump(),
            "err " + app::rdp_error_to_invoke_error(start_viewer_session_unavailable()));
  EXPECT_EQ(
      h.call("rdp_start_host_session", R"({"authToken":"t","args":"x"})").dump(),
      R"(err "invalid args `args` for command `rdp_start_host_session`: invalid type: string \"x\", expected struct StartHostSessionArgs")");
  EXPECT_EQ(h.call("rdp_list_capture_sources", R"({"ignored":1})").dump(), "ok []");
}

} // namespace
} // namespace lm::rdp

namespace lm::rdp {
namespace {

TEST(HostOs, VersionFromOsRelease) {
  EXPECT_EQ(os_version_from_os_release("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_version_from_os_release("# comment\nNAME=Fedora\nVERSION_ID=40\n"), "Fedora 40");
  EXPECT_EQ(os_version_from_os_release("NAME='Alpine'\nPRETTY_NAME=\"\"\n"), "Alpine");
  EXPECT_EQ(os_version_from_os_release("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
  EXPECT_EQ(os_version_from_os_release(""), "Linux");
  EXPECT_EQ(current_host_os().family, "linux");
  EXPECT_FALSE(current_host_os().version.empty());
}

} // namespace
} // namespace lm::rdp
