// Helpers for tests: fixtures, a capturing log sink and in-memory fakes of platform services.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/credential_store.h"
#include "platform/random_source.h"

namespace lm::test {

// The text of tests/fixtures/<relative>; fails the test when the file is missing.
std::string fixture(const std::string& relative);
std::filesystem::path fixture_path(const std::string& relative);

// A fresh empty folder under the system temp folder, removed on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Every entry at or below `root` (links not followed) whose mode lets group or others in, as
// "<mode> <path>".
std::vector<std::string> open_to_others(const std::filesystem::path& root);

// A line of /proc/self/status in kB ("VmHWM", "VmRSS", "RssAnon"); -1 when it is not there.
long status_kb(std::string_view key);

// Installs itself as the log sink for its lifetime and keeps every event.
class CapturingSink final : public log::Sink {
public:
  CapturingSink() { log::set_sink(this); }
  ~CapturingSink() override { log::set_sink(nullptr); }
  void record(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<log::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<log::Event> events_;
};

// A credential store in memory; `fail_with` makes every call fail (no store running).
class MemoryCredentialStore final : public platform::CredentialStore {
public:
  Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override;
  Result<void> put(std::string_view service, std::string_view account,
                   std::string_view secret) override;
  Result<bool> erase(std::string_view service, std::string_view account) override;

  std::optional<Error> fail_with;
  std::map<std::pair<std::string, std::string>, std::string> entries;

private:
  std::mutex mutex_;
};

// Deterministic bytes: a repeating counter from `seed`, or a given byte string replayed.
class FixedRandom final : public platform::RandomSource {
public:
  explicit FixedRandom(std::uint8_t seed = 0) : next_(seed) {}
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<void> fill(std::span<std::uint8_t> out) override;

private:
  std::uint8_t next_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

} // namespace lm::test
