// The remote-desktop API client's trust: the roots built into the program, plus a test's extra
// anchor, exactly as the network core's client; checked against real TLS servers on loopback
// whose certificates come from a test CA.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "src/rdp/api_client/api_client.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_support.h"

namespace lm::rdp::api {
namespace {

using namespace std::chrono_literals;

class ApiClientTls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certs_ = std::make_unique<test::TempDir>();
    peers_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", test::fixture_path("net/peers.py").string(), certs_->path().string()});
    ASSERT_TRUE(peers_->running());
    auto line = peers_->read_line(30s);
    ASSERT_TRUE(line) << "the peers did not start";
    auto ports = json::parse_relaxed(*line);
    ASSERT_TRUE(ports) << *line;
    ports_ = std::make_unique<json::Generic>(std::move(*ports));
    std::ifstream in(certs_->path() / "ca.pem");
    std::stringstream text;
    text << in.rdbuf();
    ca_pem_ = text.str();
    ASSERT_NE(ca_pem_.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  static void TearDownTestSuite() {
    peers_.reset();
    certs_.reset();
    ports_.reset();
  }

  static std::string base(std::string_view server, std::string_view host) {
    return "https://" + std::string(host) + ":" +
           std::to_string(ports_->at(std::string(server)).get<int>());
  }
  // The error text of a device listing, or "ok".
  static std::string list_error(const ApiClient& client) {
    auto devices = client.list_devices({});
    return devices ? "ok" : devices.error().display();
  }

  static std::unique_ptr<test::TempDir> certs_;
  static std::unique_ptr<test::PeerProcess> peers_;
  static std::unique_ptr<json::Generic> ports_;
  static std::string ca_pem_;
};
std::unique_ptr<test::TempDir> ApiClientTls::certs_;
std::unique_ptr<test::PeerProcess> ApiClientTls::peers_;
std::unique_ptr<json::Generic> ApiClientTls::ports_;
std::string ApiClientTls::ca_pem_;

TEST_F(ApiClientTls, TrustsTheBuiltInRootsAndTheTestAnchorOnly) {
  struct Case {
    const char* name;
    bool trust_test_ca;
    const char* server;
    const char* host;
    const char* want; // in the error text
  };
  const Case kCases[] = {
      // The test CA is not among the built-in roots: refused before any request is sent.
      {"test CA not trusted by default", false, "https", "127.0.0.1",
       "unable to get local issuer certificate"},
      // With the anchor the TLS session stands and the peer's own 404 comes back.
      {"test CA as extra anchor", true, "https", "127.0.0.1", "404"},
      {"anchor does not excuse a wrong host", true, "https_wrong_host", "127.0.0.1", "certificate"},
      {"anchor does not excuse a self-signed peer", true, "https_self_signed", "localhost",
       "certificate"},
      // The host only in the subject's common names, no subjectAltName: never a match.
      {"common name only, DNS name", true, "https_cn_only", "localhost", "certificate"},
      {"common name only, IP address", true, "https_cn_only", "127.0.0.1", "certificate"},
      {"subjectAltName DNS name", true, "https", "localhost", "404"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ApiClient client(base(c.server, c.host), "token", 10'000,
                           c.trust_test_ca ? std::string_view(ca_pem_) : std::string_view());
    const std::string error = list_error(client);
    EXPECT_NE(error.find(c.want), std::string::npos) << error;
    if (c.trust_test_ca && std::string_view(c.server) == "https") {
      EXPECT_EQ(error.find("certificate"), std::string::npos) << error;
    }
  }
}

} // namespace
} // namespace lm::rdp::api
