// Two separate processes, one after the other, see the same identity.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

namespace {

std::string run_probe(const std::filesystem::path& data_home) {
  std::string cmd = "XDG_DATA_HOME='" + data_home.string() + "' '" LM_IDENTITY_PROBE "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  int status = pclose(p);
  return (status == 0 ? "" : "exit " + std::to_string(status) + ": ") + out;
}

TEST(IdentityAcrossProcesses, SecondProcessLoadsTheSameFingerprint) {
  lm::test::TempDir home;
  std::string first = run_probe(home.path());
  ASSERT_EQ(first.size(), 65u) << first;  // 64 hex digits and a line feed
  EXPECT_EQ(run_probe(home.path()), first);
  lm::test::TempDir other;
  EXPECT_NE(run_probe(other.path()), first);  // another user's data folder: another identity
}

}  // namespace
