// Record arguments of the session-start and native-drag commands.
#include <gtest/gtest.h>

#include "src/rdp/session_args.h"

namespace lm::rdp {
namespace {

std::string opt(const std::optional<std::string>& s) {
  return s ? "\"" + *s + "\"" : "-";
}

template <class Reader, class Dump>
std::string read(std::string_view text, Reader&& reader, Dump&& dump) {
  auto v = json::parse_strict(text);
  if (!v) return "bad test input";
  auto r = reader(*v);
  return r ? dump(*r) : "err " + r.error().message;
}

std::string host(std::string_view text) {
  return read(text, read_start_host_session_args, [](const StartHostSessionArgs& a) {
    return a.viewer_device_id + "," + a.viewer_user_id + "," + a.viewer_pubkey_hash + "," +
           a.signaling_session_id;
  });
}

std::string viewer(std::string_view text) {
  return read(text, read_start_viewer_session_args, [](const StartViewerSessionArgs& a) {
    return a.host_device_id + "," + a.expected_pubkey_hash + "," + a.viewer_user_id + "," +
           a.viewer_device_id + "," + a.signaling_session_id + "," + opt(a.want_window_id);
  });
}

std::string manifest(std::string_view text) {
  return read(
      text, [](const json::Value& v) { return json::read_list(v, read_dragged_file_info); },
      [](const std::vector<DraggedFileInfo>& list) {
        std::string out = std::to_string(list.size());
        for (const auto& f : list) {
          out += " " + f.file_id + "/" + f.name + "/" + (f.size ? std::to_string(*f.size) : "-") +
                 "/" + opt(f.mime);
        }
        return out;
      });
}

struct Case {
  std::string_view name;
  std::string (*reader)(std::string_view);
  std::string_view input;
  std::string_view want;
};

TEST(SessionArgs, ReadingRules) {
  const Case cases[] = {
      {"host object", host,
       R"({"viewer_device_id":"a","viewer_user_id":"b","viewer_pubkey_hash":"","signaling_session_id":"d"})",
       "a,b,,d"},
      {"host extra nested key", host,
       R"({"x":{"y":[1]},"viewer_device_id":"a","viewer_user_id":"b","viewer_pubkey_hash":"H","signaling_session_id":"d"})",
       "a,b,H,d"},
      {"host camelCase keys", host,
       R"({"viewerDeviceId":"a","viewerUserId":"b","viewerPubkeyHash":"c","signalingSessionId":"d"})",
       "err missing field `viewer_device_id`"},
      {"host missing two", host, R"({"viewer_device_id":"a","viewer_pubkey_hash":"c"})",
       "err missing field `viewer_user_id`"},
      {"host array of four", host, R"(["a","b","c","d"])", "a,b,c,d"},
      {"host array of three", host, R"(["a","b","c"])",
       "err invalid length 3, expected struct StartHostSessionArgs with 4 elements"},
      {"host array of five", host, R"(["a","b","c","d","e"])",
       "err invalid length 5, expected struct StartHostSessionArgs with 4 elements"},
      {"host null", host, "null", "err invalid type: null, expected struct StartHostSessionArgs"},
      {"host key twice", host,
       R"({"viewer_device_id":"a","viewer_device_id":"a","viewer_user_id":"b","viewer_pubkey_hash":"c","signaling_session_id":"d"})",
       "err duplicate field `viewer_device_id`"},
      {"viewer without window", viewer,
       R"({"host_device_id":"h","expected_pubkey_hash":"e","viewer_user_id":"u","viewer_device_id":"v","signaling_session_id":"s"})",
       "h,e,u,v,s,-"},
      {"viewer window null", viewer,
       R"({"host_device_id":"h","expected_pubkey_hash":"e","viewer_user_id":"u","viewer_device_id":"v","signaling_session_id":"s","want_window_id":null})",
       "h,e,u,v,s,-"},
      {"viewer window string", viewer,
       R"({"host_device_id":"h","expected_pubkey_hash":"e","viewer_user_id":"u","viewer_device_id":"v","signaling_session_id":"s","want_window_id":"w"})",
       R"(h,e,u,v,s,"w")"},
      {"viewer window number", viewer,
       R"({"host_device_id":"h","expected_pubkey_hash":"e","viewer_user_id":"u","viewer_device_id":"v","signaling_session_id":"s","want_window_id":3})",
       "err invalid type: integer `3`, expected a string"},
      {"viewer array of five", viewer, R"(["h","e","u","v","s"])",
       "err invalid length 5, expected struct StartViewerSessionArgs with 6 elements"},
      {"viewer array of six", viewer, R"(["h","e","u","v","s",null])", "h,e,u,v,s,-"},
      {"drag minimal", manifest, R"([{"file_id":"f","name":"n"}])", "1 f/n/-/-"},
      {"drag size bounds", manifest,
       R"([{"file_id":"f","name":"n","size":0,"mime":null},{"file_id":"g","name":"m","size":18446744073709551615,"mime":"t/x"}])",
       R"(2 f/n/0/- g/m/18446744073709551615/"t/x")"},
      {"drag size null", manifest, R"([{"file_id":"f","name":"n","size":null}])", "1 f/n/-/-"},
      {"drag size -1", manifest, R"([{"file_id":"f","name":"n","size":-1}])",
       "err invalid value: integer `-1`, expected u64"},
      {"drag size -0", manifest, R"([{"file_id":"f","name":"n","size":-0}])",
       "err invalid value: integer `0`, expected u64"},
      {"drag size 1.5", manifest, R"([{"file_id":"f","name":"n","size":1.5}])",
       "err invalid type: floating point `1.5`, expected u64"},
      {"drag size 1e3", manifest, R"([{"file_id":"f","name":"n","size":1e3}])",
       "err invalid type: floating point `1000.0`, expected u64"},
      {"drag size 2^64", manifest, R"([{"file_id":"f","name":"n","size":18446744073709551616}])",
       "err invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"drag size quoted", manifest, R"([{"file_id":"f","name":"n","size":"10"}])",
       R"(err invalid type: string "10", expected u64)"},
      {"drag manifest object", manifest, R"({"file_id":"f","name":"n"})",
       "err invalid type: map, expected a sequence"},
      {"drag empty manifest", manifest, "[]", "0"},
      {"drag entry as array", manifest, R"([["f","n",5,"t"]])", R"(1 f/n/5/"t")"},
      {"drag entry array of two", manifest, R"([["f","n"]])",
       "err invalid length 2, expected struct DraggedFileInfo with 4 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reader(c.input), c.want);
  }
}

} // namespace
} // namespace lm::rdp
