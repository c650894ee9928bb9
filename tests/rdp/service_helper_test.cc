// The service commands against fake helper scripts placed beside a stand-in executable path.
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/rdp/commands/service_commands.h"
#include "tests/support/test_support.h"

namespace lm::rdp {
namespace {

class ServiceHelperTest : public ::testing::Test {
protected:
  ServiceHelperTest() {
    helper_.executable = dir_.path() / "loamstead-desktop";
    helper_.limits.timeout = std::chrono::milliseconds(5000);
  }

  // The fake helper: a shell script whose body sees the verb as $1.
  void write_helper(std::string_view body, mode_t mode = 0755) {
    const auto path = dir_.path() / "loamstead-rdp-service-install";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$#:$1\" >> \"$(dirname \"$0\")/calls\"\n"
                        << body << "\n";
    ::chmod(path.c_str(), mode);
  }
  std::string calls() {
    std::ifstream in(dir_.path() / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string dump(const RdpResult<std::string>& r) {
    return r ? "ok " + *r : "err " + r.error().display();
  }

  test::TempDir dir_;
  ServiceHelper helper_;
};

TEST_F(ServiceHelperTest, AbsentHelperIsNamedAndNothingRuns) {
  const std::string want = fmt::format(
      "err session error: installer helper not found at {}/loamstead-rdp-service-install",
      dir_.path().string());
  EXPECT_EQ(dump(service_install(helper_)), want);
  EXPECT_EQ(dump(service_uninstall(helper_)), want);
  EXPECT_EQ(dump(service_status(helper_)), want);
}

TEST_F(ServiceHelperTest, InstallThenStatus) {
  write_helper(R"(
stdin=$(cat)
[ -z "$stdin" ] || exit 9
case "$1" in
  install) echo '{"kind":"installed"}' ;;
  uninstall) printf '  {"kind":"uninstalled"}\n\n' ;;
  status) echo '{"kind":"status","status":{"installed":true,"running":true,"mode":"user"}}' ;;
esac)");
  EXPECT_EQ(dump(service_install(helper_)),
            R"(ok {"installed":true,"running":true,"mode":"user","detail":""})");
  EXPECT_EQ(dump(service_uninstall(helper_)),
            R"(ok {"installed":true,"running":true,"mode":"user","detail":""})");
  EXPECT_EQ(calls(), "1:install\n1:status\n1:uninstall\n1:status\n");
}

TEST_F(ServiceHelperTest, StatusMembersCountOnlyWithTheirTypes) {
  struct Case {
    std::string_view name;
    std::string_view reply;
    std::string_view want;
  };
  const Case kCases[] = {
      {"top level", R"({"kind":"status","installed":true,"detail":"ok"})",
       R"(ok {"installed":true,"running":false,"mode":"system","detail":"ok"})"},
      {"status null", R"({"kind":"status","status":null,"installed":true})",
       R"(ok {"installed":false,"running":false,"mode":"system","detail":""})"},
      {"status text", R"({"kind":"status","status":"up"})",
       R"(ok {"installed":false,"running":false,"mode":"system","detail":""})"},
      {"wrong types",
       R"({"kind":"status","status":{"installed":"true","running":1,"mode":5,"detail":false}})",
       R"(ok {"installed":false,"running":false,"mode":"system","detail":""})"},
      {"empty mode kept", R"({"kind":"status","status":{"mode":""}})",
       R"(ok {"installed":false,"running":false,"mode":"","detail":""})"},
      {"escaped texts", R"({"kind":"status","mode":"u\"s","detail":"a\\b\n\u0001\u00e9\u2028/"})",
       R"(ok {"installed":false,"running":false,"mode":"u\"s","detail":"a\\b\n\u0001)"
       "\u00e9\u2028"
       R"(/"})"},
      {"kind error", R"({"message":"x","kind":"error","z":[1, 2]})",
       R"(err session error: unexpected status output: {"kind":"error","message":"x","z":[1,2]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_helper(fmt::format("cat <<'EOF'\n{}\nEOF", c.reply));
    EXPECT_EQ(dump(service_status(helper_)), c.want);
  }
}

TEST_F(ServiceHelperTest, FailuresOfTheHelper) {
  struct Case {
    std::string_view name;
    std::string body;
    bool install; // else uninstall
    std::string want;
  };
  const Case kCases[] = {
      {"kind error", R"(echo '{"kind":"error","message":"access denied"}'; exit 1)", true,
       "err session error: install failed: access denied"},
      {"kind error without message", R"(echo '{"kind":"error","message":7}')", false,
       "err session error: uninstall failed: (no message)"},
      {"kind error empty message", R"(echo '{"kind":"error","message":""}')", true,
       "err session error: install failed: "},
      {"exit 1 with stderr", "echo boom >&2; exit 1", true,
       "err session error: installer helper exited Some(1): boom"},
      {"killed by a signal", "kill -9 $$", true,
       "err session error: installer helper exited None: "},
      {"trailing text", R"(echo '{"kind":"installed"} and more')", true,
       "err session error: parse installer helper output: "},
      {"unexpected kind", R"(echo '{"kind":"install\"ing"}')", true,
       R"(err session error: unexpected installer output: Some("install\"ing"))"},
      {"no kind", "echo '[1]'", false, "err session error: unexpected installer output: None"},
      {"status run fails", R"([ "$1" = status ] && exit 4; echo '{"kind":"installed"}')", true,
       "err session error: installer helper exited Some(4): "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    write_helper(c.body);
    const std::string got = dump(c.install ? service_install(helper_) : service_uninstall(helper_));
    if (c.want.ends_with(": ") && c.name != std::string_view("kind error empty message")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  write_helper(R"(echo '{"kind":"installed"} x')");
  const std::string got = dump(service_install(helper_));
  EXPECT_TRUE(got.ends_with(R"(; stdout was: {"kind":"installed"} x)"
                            "\n"))
      << got;
}

TEST_F(ServiceHelperTest, AHelperThatNeverEndsIsStopped) {
  helper_.limits.timeout = std::chrono::milliseconds(300);
  write_helper("sleep 30 & wait");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(dump(service_status(helper_)),
            "err session error: installer helper timed out after 300 ms and was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(ServiceHelperTest, OutputIsCappedBeforeItIsEchoed) {
  helper_.limits.max_output_bytes = 1000;
  write_helper("head -c 200000 /dev/zero | tr '\\0' 'x'");
  const std::string got = dump(service_status(helper_));
  EXPECT_TRUE(got.starts_with(
      "err session error: parse installer helper output: output exceeds 1000 bytes"))
      << got;
  EXPECT_LT(got.size(), 1200u);
}

TEST_F(ServiceHelperTest, UnrunnableHelper) {
  write_helper("echo '{}'", 0644);
  const std::string got = dump(service_status(helper_));
  EXPECT_TRUE(got.starts_with("err session error: spawn installer helper: ")) << got;
}

} // namespace
} // namespace lm::rdp
