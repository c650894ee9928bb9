// The API client's text helpers, request bodies and reply rules on received replies.
#include <gtest/gtest.h>

#include "src/rdp/api_client/api_client.h"

namespace lm::rdp::api {
namespace {

std::string dump(const ApiResult<json::Value>& r) {
  if (r) return "ok " + json::write(*r);
  if (auto* reply = std::get_if<ApiError::ApiReply>(&r.error().payload())) {
    return "reply " + reply->code + " " + reply->message;
  }
  if (auto* api = std::get_if<ApiError::Api>(&r.error().payload())) return "err " + api->text;
  return "other " + r.error().display();
}

ReceivedReply reply(unsigned status, std::string body) {
  ReceivedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(ApiText, TruncateWithEllipsis) {
  std::string text_257 = std::string(254, 'a') + "\u20ac"; // bytes 255..257 are one character
  EXPECT_EQ(truncate_with_ellipsis(text_257, 256), std::string(254, 'a') + "\u2026");
  EXPECT_EQ(truncate_with_ellipsis(std::string(256, 'b'), 256), std::string(256, 'b'));
  EXPECT_EQ(truncate_with_ellipsis("\u20ac", 2), "\u2026");
  EXPECT_EQ(truncate_with_ellipsis("abc", 0), "\u2026");
}

TEST(ApiText, PercentEncodingAndQuery) {
  EXPECT_EQ(percent_encode_segment("a b/\u00e9"), "a%20b%2F%C3%A9");
  EXPECT_EQ(percent_encode_segment("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(list_devices_query({}), "");
  EXPECT_EQ(list_devices_query({std::string("windows"), false}),
            "?is_active=false&os_family=windows");
  EXPECT_EQ(list_devices_query({std::string("a&b"), std::nullopt}), "?os_family=a%26b");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(799), "799 <unknown status code>");
}

TEST(ApiText, BaseUrlLosesEveryTrailingSlash) {
  EXPECT_EQ(ApiClient("http://127.0.0.1:1//", "t").base_url(), "http://127.0.0.1:1");
  EXPECT_EQ(build_api_client("t", "production").base_url(), "https://api.loamstead.app");
}

TEST(ApiBodies, MembersInDeclaredOrderAndOptionalsLeftOut) {
  rdp_crypto::IdentityBundle bundle{
      1, "X25519+ML-KEM-768", "Ed25519+ML-DSA-65", {1, 2, 3}, {0xff}, 10, 20, std::nullopt};
  EXPECT_EQ(
      write_body(bundle),
      R"({"version":1,"kem_alg_id":"X25519+ML-KEM-768","sig_alg_id":"Ed25519+ML-DSA-65","public_key_kem":"AQID",)"
      R"("public_key_sig":"/w==","valid_from":10,"valid_until":20})");
  bundle.signature_by_previous = std::vector<std::uint8_t>{0, 0};
  EXPECT_TRUE(write_body(bundle).ends_with(R"("valid_until":20,"signature_by_previous":"AAA="})"));
  EXPECT_EQ(write_body(EndSessionRequest{"bye", std::nullopt, std::nullopt, std::nullopt}),
            R"({"end_reason":"bye"})");
  EXPECT_EQ(
      write_body(EndSessionRequest{"bye", "relay", 1, 2}),
      R"({"end_reason":"bye","ice_connection_type":"relay","total_bytes_in":1,"total_bytes_out":2})");
}

// The page's permissions document goes out compact with its keys in byte order; texts are
// escaped as JSON, invalid UTF-8 replaced; absent documents and bundles are null.
TEST(ApiBodies, DocumentsTextsAndAbsentMembers) {
  auto permissions = json::parse_strict(
      R"({"z":1,"a":{"y":[true,null,-2],"b":"\u00e9\"x","B":{}},"m":1.5,"e":18446744073709551616,"k":[],"n":-0.0})");
  ASSERT_TRUE(permissions);
  EXPECT_EQ(
      write_body(TrustDeviceRequest{"v-1", "h\n", &*permissions}),
      R"({"viewer_device_id":"v-1","expected_pubkey_hash":"h\n","permissions":)"
      R"({"a":{"B":{},"b":")"
      "\u00e9"
      R"(\"x","y":[true,null,-2]},"e":1.8446744073709552e+19,"k":[],"m":1.5,"n":-0.0,"z":1}})");
  EXPECT_EQ(write_body(TrustDeviceRequest{"v", "h", nullptr}),
            R"({"viewer_device_id":"v","expected_pubkey_hash":"h","permissions":null})");
  EXPECT_EQ(write_body(ViewerDeviceRequest{"v\"\\\x01\x7f"}), R"({"viewer_device_id":"v\"\\\u0001)"
                                                              "\x7f"
                                                              R"("})");

  RegisterDeviceRequest r;
  r.device_identifier = "id";
  r.device_name = "a\xff\xc3"
                  "b\t";
  r.os_family = "";
  r.os_version = "\u2028";
  r.app_version = "1";
  r.pq_kem_alg_id = "k";
  r.pq_sig_alg_id = "s";
  EXPECT_EQ(write_body(r), R"({"device_identifier":"id","device_name":"a)"
                           "\xef\xbf\xbd\xef\xbf\xbd"
                           R"(b\t","os_family":"","os_version":")"
                           "\u2028"
                           R"(","app_version":"1","capabilities":null,"pq_kem_alg_id":"k",)"
                           R"("pq_sig_alg_id":"s","pq_identity_bundle":null})");
  EXPECT_EQ(write_body(EndSessionRequest{"", "", 0, std::nullopt}),
            R"({"end_reason":"","ice_connection_type":"","total_bytes_in":0})");
  EXPECT_EQ(write_body(EndSessionRequest{"x", std::nullopt, std::nullopt, UINT64_MAX}),
            R"({"end_reason":"x","total_bytes_out":18446744073709551615})");
}

TEST(ApiReplyRules, EnvelopeStatusAndFaults) {
  ReceivedReply declared = reply(200, "");
  declared.content_length = 1048577;
  declared.fault = ReceivedReply::Fault::kDeclaredTooLarge;
  ReceivedReply streamed = reply(200, "");
  streamed.fault = ReceivedReply::Fault::kBodyTooLarge;
  ReceivedReply cut = reply(200, "{\"su");
  cut.fault = ReceivedReply::Fault::kReadFailed;
  cut.read_error = "connection reset";
  struct Case {
    std::string_view name;
    ReceivedReply in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"data", reply(200, R"({"success":true,"data":{"a":1}})"), R"(ok {"a":1})"},
      {"envelope beats status", reply(500, R"({"success":true,"data":{}})"), "ok {}"},
      {"bare object", reply(200, R"({"device":1})"), R"(ok {"device":1})"},
      {"data null", reply(200, R"({"success":true,"data":null})"),
       "err api: success=true but no data field"},
      {"platform error",
       reply(403, R"({"success":false,"error":{"code":"FORBIDDEN","message":"no"}})"),
       "reply FORBIDDEN no"},
      {"platform error on 200",
       reply(200, R"({"success":false,"error":{"code":"c","message":"m"}})"), "reply c m"},
      {"no error envelope", reply(403, R"({"success":false})"),
       "err api: success=false with no error envelope (403 Forbidden)"},
      {"error without message is no envelope",
       reply(400, R"({"success":false,"error":{"code":"c"}})"),
       R"(err api: HTTP 400 Bad Request: {"success":false,"error":{"code":"c"}})"},
      {"broken envelope on 2xx is an error", reply(200, R"({"success":false,"error":"denied"})"),
       "err api: decode invalid type: string \"denied\", expected struct EnvelopeError"},
      {"success as text on 2xx", reply(201, R"({"success":"true","data":{}})"),
       "err api: decode invalid type: string \"true\", expected a boolean"},
      {"trailing text", reply(200, R"({"success":true,"data":1} x)"), "err api: decode "},
      {"nul then garbage",
       reply(200, std::string(R"({"success":true,"data":{}})") + '\0' + "<html>garbage"),
       "err api: decode syntax error at line 1, column 27: NUL byte in the text"},
      {"byte-order mark",
       reply(200, "\xEF\xBB\xBF"
                  R"({"success":true,"data":{}})"),
       "err api: decode syntax error at line 1, column 1: byte-order mark before the value"},
      {"nul on an error status", reply(500, std::string(R"({"success":true,"data":{}})") + '\0'),
       "err api: HTTP 500 Internal Server Error: "},
      {"declared too large", declared,
       "err api: response Content-Length 1048577 exceeds cap 1048576"},
      {"streamed too large", streamed, "err api: response body exceeds cap of 1048576 bytes"},
      {"read failure", cut, "err read body: connection reset"},
      {"invalid utf-8 beats status", reply(502, "ok\xc3("), "err read body: invalid utf-8: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string got =
        dump(read_api_response(c.in, rdp_session::read_value_envelope, json::read_any));
    if (c.want.ends_with(": ") || c.want.ends_with("decode ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ApiReplyRules, TypedPayloads) {
  auto registered =
      read_api_response(reply(200, R"({"device_id":"d","registered_at":null})"),
                        rdp_session::read_register_envelope, rdp_session::read_register_result);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->device_id, "d");
  EXPECT_FALSE(registered->registered_at);

  auto missing_id =
      read_api_response(reply(200, R"({"success":true,"data":{"registered_at":"t"}})"),
                        rdp_session::read_register_envelope, rdp_session::read_register_result);
  ASSERT_FALSE(missing_id);
  EXPECT_EQ(missing_id.error().display(), "api error: api: decode missing field `device_id`");
  auto missing_id_404 =
      read_api_response(reply(404, R"({"success":true,"data":{}})"),
                        rdp_session::read_register_envelope, rdp_session::read_register_result);
  ASSERT_FALSE(missing_id_404);
  EXPECT_TRUE(missing_id_404.error().display().starts_with("api error: api: HTTP 404 Not Found: "))
      << missing_id_404.error().display();

  // A device record without os_family spoils the whole list; the bare reading names `devices`.
  auto list = read_api_response(
      reply(
          200,
          R"({"success":true,"data":{"devices":[{"id":"i","device_name":"n","pq_identity_pubkey_hash":"h"}]}})"),
      rdp_session::read_list_envelope, rdp_session::read_list_resp);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().display(), "api error: api: decode missing field `devices`");
}

} // namespace
} // namespace lm::rdp::api
