// A paired folder in a temporary directory, commands called through the real dispatcher.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "lm-path/components.h"
#include "src/fs/digest.h"
#include "tests/support/command_harness.h"
#include "tests/support/fake_fs_scope.h"
#include "tests/support/test_support.h"

namespace lm::test {

inline platform::Platform with_scope(FakeFsScope& scope) {
  platform::Platform p;
  p.fs_scope = &scope;
  return p;
}

class FsFixture : public ::testing::Test {
protected:
  FsFixture() : harness_(with_scope(scope_)) {
    base_ = std::filesystem::canonical(tmp_.path()).string();
    root_ = base_ + "/root";
    std::filesystem::create_directories(root_);
  }

  static std::string fingerprint_of(const std::string& canonical) {
    return fs::sha256_hex(path::normalized_root_text(canonical));
  }

  // A bind_paired_root call; the fingerprint of `fingerprint_for` (default: the folder itself).
  Answer bind(const std::string& folder, std::string fingerprint = "",
              std::string pairing_id = "p1") {
    if (fingerprint.empty()) fingerprint = fingerprint_of(folder);
    json::Generic args;
    args["metadata"] = {
        {"root_path", folder}, {"root_fingerprint", fingerprint}, {"pairing_id", pairing_id}};
    return harness_.call("bind_paired_root", json::write(args));
  }
  void bind_root() { ASSERT_TRUE(bind(root_).ok); }

  Answer call(std::string_view command, const json::Generic& args) {
    return harness_.call(command, json::write(args));
  }

  // The success value of a call (fails the test on an error answer).
  json::Generic ok(std::string_view command, const json::Generic& args) {
    Answer a = call(command, args);
    EXPECT_TRUE(a.ok) << command << " " << json::write(args) << " -> " << a.json;
    return json::Generic::parse(a.json);
  }
  // The error value of a call (fails the test on a success answer).
  json::Generic err(std::string_view command, const json::Generic& args) {
    Answer a = call(command, args);
    EXPECT_FALSE(a.ok) << command << " " << json::write(args) << " -> " << a.json;
    return json::Generic::parse(a.json);
  }

  void put(const std::string& rel, std::string_view content) {
    auto p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(std::filesystem::path(root_) / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir tmp_;
  FakeFsScope scope_;
  CommandHarness harness_;
  std::string base_, root_;
};

} // namespace lm::test
