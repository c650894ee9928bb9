// Reply records of the remote-desktop API: envelope, error, device list, registration result.
#include <gtest/gtest.h>

#include "loamstead-rdp-session/api_client/records.h"

namespace lm::rdp_session {
namespace {

std::string opt(const std::optional<std::string>& s) {
  return s ? "\"" + *s + "\"" : "-";
}

std::string dump(const DeviceInfo& d) {
  return d.id + " user=" + opt(d.user_id) + " org=" + opt(d.org_id) + " name=" + d.device_name +
         " os=" + d.os_family + " osv=" + opt(d.os_version) + " app=" + opt(d.app_version) +
         " caps=" + json::write(d.capabilities) + " hash=" + d.pq_identity_pubkey_hash +
         " seen=" + opt(d.last_seen_at) + " active=" + (d.is_active ? "1" : "0");
}

template <class P, class DumpData> std::string dump(const Result<Envelope<P>>& r, DumpData&& data) {
  if (!r) return "err " + r.error().message;
  std::string out = std::string("success=") + (r->success ? "1" : "0");
  out += " data=" + (r->data ? data(*r->data) : std::string("-"));
  out += " error=" + (r->error ? r->error->code + "/" + r->error->message : std::string("-"));
  return out;
}

std::string value_envelope(std::string_view text) {
  return dump(parse_value_envelope(text), [](const json::Value& v) { return json::write(v); });
}

TEST(ApiEnvelope, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"only success", R"({"success":true})", "success=1 data=- error=-"},
      {"data null", R"({"success":true,"data":null})", "success=1 data=- error=-"},
      {"data value", R"({"success":true,"data":{"ok":[1]}})",
       R"(success=1 data={"ok":[1]} error=-)"},
      {"empty object", "{}", "err missing field `success`"},
      {"only data", R"({"data":1})", "err missing field `success`"},
      {"success as string", R"({"success":"true"})",
       R"(err invalid type: string "true", expected a boolean)"},
      {"success null", R"({"success":null})", "err invalid type: null, expected a boolean"},
      {"error with extra key",
       R"({"success":false,"error":{"code":"E","message":"m","x":[{}]},"y":2})",
       "success=0 data=- error=E/m"},
      {"error without message", R"({"success":false,"error":{"code":"E"}})",
       "err missing field `message`"},
      {"error code a number", R"({"success":false,"error":{"code":403,"message":"m"}})",
       "err invalid type: integer `403`, expected a string"},
      {"success twice", R"({"success":true,"success":true})", "err duplicate field `success`"},
      {"array true null null", "[true,null,null]", "success=1 data=- error=-"},
      {"array of two", "[true,null]",
       "err invalid length 2, expected struct Envelope with 3 elements"},
      {"array of four", "[true,null,null,null]",
       "err invalid length 4, expected struct Envelope with 3 elements"},
      {"a number", "5", "err invalid type: integer `5`, expected struct Envelope"},
      {"whitespace around", " \t\r\n{\"success\":false} \n", "success=0 data=- error=-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_envelope(c.input), c.want);
  }
  EXPECT_FALSE(parse_value_envelope(R"({"success":true} {"success":true})"));
  EXPECT_FALSE(parse_value_envelope(R"({"success":true}x)"));
}

TEST(ApiDeviceList, ReadingRules) {
  auto list = [](std::string_view text) -> std::string {
    auto r = parse_list_resp(text);
    if (!r) return "err " + r.error().message;
    std::string out = std::to_string(r->devices.size());
    for (const auto& d : r->devices) out += " | " + dump(d);
    return out;
  };
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty list", R"({"devices":[]})", "0"},
      {"devices null", R"({"devices":null})", "err invalid type: null, expected a sequence"},
      {"devices an object", R"({"devices":{}})", "err invalid type: map, expected a sequence"},
      {"devices absent", "{}", "err missing field `devices`"},
      {"array of one", "[[]]", "0"},
      {"array of zero", "[]", "err invalid length 0, expected struct ListResp with 1 element"},
      {"minimal device",
       R"({"devices":[{"id":"d1","device_name":"n","os_family":"linux","pq_identity_pubkey_hash":"h"}]})",
       "1 | d1 user=- org=- name=n os=linux osv=- app=- caps=null hash=h seen=- active=1"},
      {"full device, order kept",
       R"({"devices":[{"id":"b","user_id":null,"org_id":"o","device_name":"n","os_family":"f","os_version":"",)"
       R"("app_version":"1.2","capabilities":[1,"x"],"pq_identity_pubkey_hash":"h","last_seen_at":"t","is_active":false},)"
       R"({"id":"a","device_name":"m","os_family":"g","pq_identity_pubkey_hash":"i","capabilities":7,"Is_Active":false}]})",
       R"(2 | b user=- org="o" name=n os=f osv="" app="1.2" caps=[1,"x"] hash=h seen="t" active=0 | )"
       R"(a user=- org=- name=m os=g osv=- app=- caps=7 hash=i seen=- active=1)"},
      {"is_active null",
       R"({"devices":[{"id":"d","device_name":"n","os_family":"f","pq_identity_pubkey_hash":"h","is_active":null}]})",
       "err invalid type: null, expected a boolean"},
      {"id a number",
       R"({"devices":[{"id":1,"device_name":"n","os_family":"f","pq_identity_pubkey_hash":"h"}]})",
       "err invalid type: integer `1`, expected a string"},
      {"one bad device fails the list",
       R"({"devices":[{"id":"d","device_name":"n","os_family":"f","pq_identity_pubkey_hash":"h"},{"id":"e"}]})",
       "err missing field `device_name`"},
      {"array of nine", R"({"devices":[["d",null,null,"n","f",null,null,null,"h"]]})",
       "1 | d user=- org=- name=n os=f osv=- app=- caps=null hash=h seen=- active=1"},
      {"array of eight", R"({"devices":[["d",null,null,"n","f",null,null,null]]})",
       "err invalid length 8, expected struct DeviceInfo with 11 elements"},
      {"array of twelve", R"({"devices":[["d",null,null,"n","f",null,null,null,"h",null,true,0]]})",
       "err invalid length 12, expected struct DeviceInfo with 11 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(c.input), c.want);
  }
}

TEST(ApiRegistration, ReadingRules) {
  auto reg = [](std::string_view text) -> std::string {
    auto r = parse_register_envelope(text);
    return dump(r,
                [](const RegisterResult& x) { return x.device_id + "@" + opt(x.registered_at); });
  };
  EXPECT_EQ(reg(R"({"success":true,"data":{"device_id":"d"}})"), "success=1 data=d@- error=-");
  EXPECT_EQ(reg(R"({"success":true,"data":["d"]})"), "success=1 data=d@- error=-");
  EXPECT_EQ(reg(R"([true,["d","2024"],null])"), R"(success=1 data=d@"2024" error=-)");
  EXPECT_EQ(reg(R"({"success":true,"data":[]})"),
            "err invalid length 0, expected struct RegisterResult with 2 elements");
  EXPECT_EQ(reg(R"({"success":true,"data":{"registered_at":"t"}})"),
            "err missing field `device_id`");
  auto bare = parse_register_result(R"({"device_id":"x","registered_at":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->device_id, "x");
  EXPECT_FALSE(bare->registered_at);
  auto list_env = parse_list_envelope(R"({"success":true,"data":{"devices":[]}})");
  ASSERT_TRUE(list_env && list_env->data);
  EXPECT_TRUE(list_env->data->devices.empty());
}

} // namespace
} // namespace lm::rdp_session
