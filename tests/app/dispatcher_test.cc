#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/commands/dispatcher.h"
#include "src/commands/env_config.h"
#include "src/commands/error_objects.h"
#include "tests/support/command_harness.h"

namespace lm::app {
namespace {

struct Reply {
  bool ok = false;
  std::string json;
};

TEST(Dispatcher, EveryDocumentedNameRunsInItsModeAndNoOtherNameIsKnown) {
  // Written out by hand from the product's command table, in its order.
  struct Row {
    std::string_view name;
    CommandMode mode;
  };
  // The paired-folder commands run off the window's thread, in order, on the file queue (F); the
  // device factor's on the key queue (K).
  constexpr CommandMode S = CommandMode::kSync, F = CommandMode::kFiles, K = CommandMode::kKeys,
                        A = CommandMode::kAsync;
  const Row kDocumented[] = {
      {"get_env_config", S},
      {"bind_paired_root", F},
      {"fs_stat", F},
      {"fs_read_range", F},
      {"fs_write_range", F},
      {"fs_list", F},
      {"fs_watch", F},
      {"device_factor_sign", K},
      {"device_factor_public_key", K},
      {"rdp_register_self", A},
      {"rdp_list_devices", A},
      {"rdp_trust_device", A},
      {"rdp_untrust_device", A},
      {"rdp_get_local_identity", A},
      {"rdp_start_host_session", A},
      {"rdp_start_viewer_session", A},
      {"rdp_end_session", A},
      {"rdp_hoist_create_window", A},
      {"rdp_hoist_destroy_window", A},
      {"rdp_hoist_resize", A},
      {"rdp_hoist_close_all", A},
      {"rdp_viewer_start_native_drag", A},
      {"rdp_viewer_end_native_drag", A},
      {"rdp_list_capture_sources", A},
      {"rdp_service_install", A},
      {"rdp_service_uninstall", A},
      {"rdp_service_status", A},
      {"agent_relay_start", A},
      {"agent_relay_stop", A},
  };
  for (const Row& row : kDocumented) {
    SCOPED_TRACE(row.name);
    const CommandEntry* e = find_command(row.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, row.name);
    EXPECT_EQ(e->mode, row.mode);
  }
  // Nothing beyond the documented names: a stray entry would be a command the page can reach.
  for (const CommandEntry& e : command_table()) {
    bool documented = false;
    for (const Row& row : kDocumented) documented = documented || row.name == e.name;
    EXPECT_TRUE(documented) << e.name;
  }
}

// The name filter's bounds follow the table: a command shorter or longer than today's shortest
// (7 bytes) and longest (28 bytes) is still found, and only names of its table are.
TEST(Dispatcher, NameBoundsFollowTheTable) {
  constexpr CommandEntry kTable[] = {
      {"ls", CommandMode::kSync, nullptr},
      {"rdp_viewer_start_native_drag_with_manifest", CommandMode::kAsync, nullptr},
      {"fs_stat", CommandMode::kSync, nullptr},
  };
  constexpr NameBounds kBounds = name_bounds(kTable);
  static_assert(kBounds.min_bytes == 2 && kBounds.max_bytes == 42);
  static_assert(find_in_table(kTable, kBounds, "rdp_viewer_start_native_drag_with_manifest") ==
                &kTable[1]);
  for (const CommandEntry& e : kTable) EXPECT_EQ(find_in_table(kTable, kBounds, e.name), &e);
  for (std::string_view near : {"l", "ls_", "rdp_viewer_start_native_drag_with_manifesto",
                                "rdp_viewer_start_native_drag_with_manifes", "", "fs_sta"}) {
    EXPECT_EQ(find_in_table(kTable, kBounds, near), nullptr) << near;
  }
  // The program's own table: its bounds are its own shortest and longest names.
  const NameBounds own = name_bounds(command_table());
  std::size_t shortest = SIZE_MAX, longest = 0;
  for (const CommandEntry& e : command_table()) {
    shortest = std::min(shortest, e.name.size());
    longest = std::max(longest, e.name.size());
    EXPECT_EQ(find_command(e.name), &e) << e.name;
  }
  EXPECT_EQ(own.min_bytes, shortest);
  EXPECT_EQ(own.max_bytes, longest);
  EXPECT_EQ(name_bounds({}).max_bytes, 0u);
}

TEST(Dispatcher, NearNamesAreUnrecognisedAndAnsweredNotFound) {
  test::CommandHarness h;
  for (std::string_view name : {"FS_STAT", "Fs_stat", "fs_stat ", " fs_stat", "fs-stat", "fs_sta",
                                "get_env_config\n", "rdp_viewer_start_native_drag_", "fs_stats",
                                "agent_relay_st0p", "", "plugin:fs|stat", "get_env_confiG"}) {
    SCOPED_TRACE(name);
    test::Answer a = h.call(name, "{}");
    EXPECT_FALSE(a.handled);
  }
  EXPECT_EQ(command_not_found_text("fs-stat"), "command fs-stat not found");
}

TEST(Dispatcher, ArgumentsAreReadInTableOrderAndTheFirstFailureIsNamed) {
  test::CommandHarness h;
  struct Case {
    std::string_view name, command, args, want;
  };
  const Case kCases[] = {
      {"watch_string_bool", "fs_watch", R"({"relPath":"a","recursive":"true"})",
       R"(err "invalid args `recursive` for command `fs_watch`: invalid type: string \"true\", expected a boolean")"},
      {"watch_missing_bool", "fs_watch", R"({"relPath":"a"})",
       R"(err "invalid args `recursive` for command `fs_watch`: command fs_watch missing required key recursive")"},
      {"write_under_other_key", "fs_write_range", R"({"relPath":"a","range":{}})",
       R"(err "invalid args `write` for command `fs_write_range`: command fs_write_range missing required key write")"},
      {"read_both_missing", "fs_read_range", R"({})",
       R"(err "invalid args `relPath` for command `fs_read_range`: command fs_read_range missing required key relPath")"},
      {"read_record_error", "fs_read_range", R"({"relPath":"a","range":{"offset":-1}})",
       R"(err "invalid args `range` for command `fs_read_range`: invalid value: integer `-1`, expected u64")"},
      {"write_duplicate_field", "fs_write_range",
       R"({"relPath":"a","write":{"offset":0,"offset":1,"old_length":0,"new_bytes_b64":"","if_match_sha256":""}})",
       R"(err "invalid args `write` for command `fs_write_range`: duplicate field `offset`")"},
      {"stat_null_path", "fs_stat", R"({"relPath":null})",
       R"(err "invalid args `relPath` for command `fs_stat`: invalid type: null, expected a string")"},
      {"args_not_object", "fs_stat", R"([1])",
       R"(err "invalid args `relPath` for command `fs_stat`: invalid type: sequence, expected a map")"},
      {"resize_fraction", "rdp_hoist_resize", R"({"hoistId":"x","w":5.0,"h":1})",
       R"(err "invalid args `w` for command `rdp_hoist_resize`: invalid type: floating point `5.0`, expected u32")"},
      {"resize_negative", "rdp_hoist_resize", R"({"w":-1,"h":1})",
       R"(err "invalid args `hoistId` for command `rdp_hoist_resize`: command rdp_hoist_resize missing required key hoistId")"},
      {"resize_negative_w", "rdp_hoist_resize", R"({"hoistId":"x","w":-1,"h":1})",
       R"(err "invalid args `w` for command `rdp_hoist_resize`: invalid value: integer `-1`, expected u32")"},
      {"create_u32_over", "rdp_hoist_create_window",
       R"({"sessionId":"s","hoistId":"h","initialW":4294967296,"initialH":1,"title":""})",
       R"(err "invalid args `initialW` for command `rdp_hoist_create_window`: invalid value: integer `4294967296`, expected u32")"},
      {"create_exponent", "rdp_hoist_create_window",
       R"({"sessionId":"s","hoistId":"h","initialW":1e3,"initialH":1,"title":""})",
       R"(err "invalid args `initialW` for command `rdp_hoist_create_window`: invalid type: floating point `1000.0`, expected u32")"},
      {"trust_permissions_missing", "rdp_trust_device",
       R"({"authToken":"t","viewerDeviceId":"v","hostDeviceId":"h","expectedPubkeyHash":"x"})",
       R"(err "invalid args `permissions` for command `rdp_trust_device`: command rdp_trust_device missing required key permissions")"},
      {"drag_manifest_entry", "rdp_viewer_start_native_drag",
       R"({"dragId":"d","manifest":[{"file_id":"f"}]})",
       R"(err "invalid args `manifest` for command `rdp_viewer_start_native_drag`: missing field `name`")"},
      {"host_args_kind", "rdp_start_host_session", R"({"authToken":"t","args":"x"})",
       R"(err "invalid args `args` for command `rdp_start_host_session`: invalid type: string \"x\", expected struct StartHostSessionArgs")"},
      {"relay_start_token", "agent_relay_start", R"({"deviceId":"d","authToken":7})",
       R"(err "invalid args `authToken` for command `agent_relay_start`: invalid type: integer `7`, expected a string")"},
      {"sign_missing_nonce", "device_factor_sign", R"({})",
       R"(err "invalid args `nonceB64url` for command `device_factor_sign`: command device_factor_sign missing required key nonceB64url")"},
      {"duplicate_top_level_key", "fs_stat", R"({"relPath":"a","relPath":"b"})",
       R"(err "invalid args `relPath` for command `fs_stat`: duplicate field `relPath`")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::Answer a = h.call(c.command, c.args);
    EXPECT_EQ(a.dump(), c.want);
  }
}

// Every arm that reads arguments, its keys in reading order: a valid value of each key and, where
// the key has a type, a mistyped value with the reader's text for it. For each key in turn the
// keys before it are valid and the keys after it are mistyped (or left out), so an arm that reads
// out of order, skips a key or stops early names another key than the one expected here.
TEST(Dispatcher, EveryArmNamesTheFirstMissingOrMistypedKeyInItsOrder) {
  test::CommandHarness h;
  struct Key {
    std::string_view key;
    std::string_view valid;    // JSON text
    std::string_view mistyped; // JSON text; empty: every value is accepted
    std::string_view cause;    // the reader's text for `mistyped`
  };
  struct Command {
    std::string_view name;
    std::vector<Key> keys;
  };
  constexpr std::string_view kText = R"(invalid type: integer `7`, expected a string)";
  const Key rel{"relPath", R"("a")", "7", kText};
  const Key token{"authToken", R"("t")", "7", kText};
  const auto text = [&](std::string_view key) { return Key{key, R"("a")", "7", kText}; };
  const auto u32 = [](std::string_view key) {
    return Key{key, "1", R"("x")", R"(invalid type: string "x", expected u32)"};
  };
  const Command kCommands[] = {
      {"bind_paired_root",
       {{"metadata", R"({"root_path":"/nowhere","root_fingerprint":"f","pairing_id":"p"})",
         R"("x")", R"(invalid type: string "x", expected struct PairingMetadata)"}}},
      {"fs_stat", {rel}},
      {"fs_read_range",
       {rel, {"range", "{}", R"("x")", R"(invalid type: string "x", expected struct ReadRange)"}}},
      {"fs_write_range",
       {rel,
        {"write", R"({"offset":0,"old_length":0,"new_bytes_b64":"","if_match_sha256":""})",
         R"("x")", R"(invalid type: string "x", expected struct WriteRange)"}}},
      {"fs_list",
       {rel, {"opts", "{}", R"("x")", R"(invalid type: string "x", expected struct ListOpts)"}}},
      {"fs_watch",
       {rel, {"recursive", "true", R"("x")", R"(invalid type: string "x", expected a boolean)"}}},
      {"device_factor_sign", {text("nonceB64url")}},
      {"rdp_register_self", {text("deviceName"), token}},
      {"rdp_list_devices", {token}},
      {"rdp_trust_device",
       {token,
        text("viewerDeviceId"),
        text("hostDeviceId"),
        text("expectedPubkeyHash"),
        {"permissions", "{}", "", ""}}},
      {"rdp_untrust_device", {token, text("viewerDeviceId"), text("hostDeviceId")}},
      {"rdp_start_host_session",
       {token,
        {"args",
         R"({"viewer_device_id":"v","viewer_user_id":"u","viewer_pubkey_hash":"h","signaling_session_id":"s"})",
         R"("x")", R"(invalid type: string "x", expected struct StartHostSessionArgs)"}}},
      {"rdp_start_viewer_session",
       {token,
        {"args",
         R"({"host_device_id":"h","expected_pubkey_hash":"x","viewer_user_id":"u","viewer_device_id":"v","signaling_session_id":"s"})",
         R"("x")", R"(invalid type: string "x", expected struct StartViewerSessionArgs)"}}},
      {"rdp_end_session", {token, text("sessionId"), text("endReason")}},
      {"rdp_hoist_create_window",
       {text("sessionId"), text("hoistId"), u32("initialW"), u32("initialH"), text("title")}},
      {"rdp_hoist_destroy_window", {text("hoistId")}},
      {"rdp_hoist_resize", {text("hoistId"), u32("w"), u32("h")}},
      {"rdp_viewer_start_native_drag",
       {text("dragId"),
        {"manifest", "[]", R"("x")", R"(invalid type: string "x", expected a sequence)"}}},
      {"rdp_viewer_end_native_drag", {text("dragId"), text("outcome")}},
      {"agent_relay_start", {text("deviceId"), token}},
  };
  const auto quoted = [](std::string_view command, std::string_view key, std::string_view cause) {
    return "err " + json::quote("invalid args `" + std::string(key) + "` for command `" +
                                std::string(command) + "`: " + std::string(cause));
  };
  for (const Command& c : kCommands) {
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const Key& k = c.keys[i];
      SCOPED_TRACE(std::string(c.name) + " " + std::string(k.key));
      // Keys before i valid; i as given; keys after i mistyped where they can be.
      const auto args = [&](std::string_view at_i) {
        std::string out = "{";
        for (std::size_t j = 0; j < c.keys.size(); ++j) {
          const Key& o = c.keys[j];
          std::string_view value = j < i ? o.valid : j == i ? at_i : o.mistyped;
          if (value.empty()) continue;
          if (out.size() > 1) out += ',';
          out += "\"" + std::string(o.key) + "\":" + std::string(value);
        }
        return out + "}";
      };
      const std::string missing =
          "command " + std::string(c.name) + " missing required key " + std::string(k.key);
      EXPECT_EQ(h.call(c.name, args("")).dump(), quoted(c.name, k.key, missing));
      if (!k.mistyped.empty()) {
        EXPECT_EQ(h.call(c.name, args(k.mistyped)).dump(), quoted(c.name, k.key, k.cause));
      }
    }
  }
}

TEST(Dispatcher, GetEnvConfigIgnoresItsArguments) {
  test::CommandHarness h;
  test::Answer plain = h.call("get_env_config", "{}");
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(h.call("get_env_config", R"({"x":[1,2],"env":"dev"})").json, plain.json);
  EXPECT_EQ(h.call("get_env_config", "null").json, plain.json);
}

// The harness hands over the page's text as the shell does: the dispatcher reads it, in strict
// mode, where the command runs.
TEST(Dispatcher, TheArgumentTextIsReadInEveryModeBeforeTheCommandRuns) {
  test::CommandHarness h;
  struct Case {
    std::string_view command, args, answer_prefix;
  };
  const Case kCases[] = {
      {"get_env_config", "{", "err \"invalid args for command `get_env_config`: "},
      {"fs_stat", "[1,", "err \"invalid args for command `fs_stat`: "},
      {"rdp_list_devices", R"({"authToken":"t"} x)",
       "err \"invalid args for command `rdp_list_devices`: "},
      // No text at all is an empty object.
      {"get_env_config", "", "ok {\"API_BASE_URL\""},
      {"fs_stat", "", "err \"invalid args `relPath` for command `fs_stat`"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.args));
    const std::string answer = h.call(c.command, c.args).dump();
    EXPECT_TRUE(answer.starts_with(c.answer_prefix)) << answer;
  }
}

TEST(Dispatcher, GetEnvConfigAnswersForTheEnvironmentHandedInAtStartUp) {
  for (std::string_view environment : {"production", "local", "staging"}) {
    SCOPED_TRACE(environment);
    test::CommandHarness h({}, environment);
    EXPECT_EQ(h.call("get_env_config").dump(), "ok " + env_config(environment));
  }
  EXPECT_NE(env_config("local"), env_config("production")) << "the cases above must differ";
}

TEST(Dispatcher, MissingStateIsTheStateNotManagedError) {
  platform::Platform none;
  StateMap empty;
  TaskPool pool(1);
  SerialQueue files(pool);
  SerialQueue keys(pool);
  AppHandle app{empty, pool, none, files, keys, "production"};
  std::promise<Reply> done;
  auto reply = done.get_future();
  platform::PageCall call{"fs_stat", R"({"relPath":"a"})", "main", "",
                          platform::PageReply([&done](bool ok, std::string j) {
                            done.set_value({ok, std::move(j)});
                          })};
  ASSERT_TRUE(dispatch_page_call(call, app));
  Reply r = reply.get();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find("state not managed for field `state` on command `fs_stat`"),
            std::string::npos)
      << r.json;
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTaskExactlyOnce) {
  test::CommandHarness h;
  // Many async calls in flight at once; each is answered once, whatever the order.
  std::vector<std::future<Reply>> replies;
  std::vector<std::shared_ptr<std::promise<Reply>>> promises;
  for (int i = 0; i < 50; ++i) {
    auto p = std::make_shared<std::promise<Reply>>();
    replies.push_back(p->get_future());
    // An oversized token fails before any request, so the test needs no network.
    platform::PageCall call{"rdp_list_devices",
                            json::write(json::Value{{"authToken", std::string(8193, 't')}}), "main",
                            "", platform::PageReply([p](bool ok, std::string j) {
                              p->set_value({ok, std::move(j)});
                            })};
    promises.push_back(p);
    EXPECT_TRUE(dispatch_page_call(call, h.app()));
  }
  for (auto& f : replies) {
    Reply r = f.get();
    EXPECT_FALSE(r.ok);
  }
}

TEST(PageReply, AnswersOnceAndNeverLeavesACallHanging) {
  std::vector<Reply> seen;
  {
    platform::PageReply r([&](bool ok, std::string j) { seen.push_back({ok, std::move(j)}); });
    r.resolve("1");
    r.reject("2");
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].ok);
  {
    platform::PageReply dropped([&](bool ok, std::string j) {
      seen.push_back({ok, std::move(j)});
    });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].ok);
  EXPECT_EQ(seen[1].json, R"("command dropped without an answer")");
}

} // namespace
} // namespace lm::app
