// Fakes of the machine facts and the wall clock for the identity storage tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/machine_info.h"

namespace lm::test {

// A machine id and data folder set by the test; either can be made to fail.
class StaticMachineInfo final : public platform::MachineInfo {
public:
  StaticMachineInfo(std::string id, std::filesystem::path data_home)
      : id_(std::move(id)), data_home_(std::move(data_home)) {}
  Result<std::string> machine_id() override {
    if (!id_) return fail(ErrorCode::kUnavailable, "machine id: unreadable");
    return *id_;
  }
  Result<std::filesystem::path> data_home() override {
    if (!data_home_) return fail(ErrorCode::kUnavailable, "data folder: none");
    return *data_home_;
  }
  void set_id(std::optional<std::string> id) { id_ = std::move(id); }
  void set_data_home(std::optional<std::filesystem::path> home) { data_home_ = std::move(home); }

private:
  std::optional<std::string> id_;
  std::optional<std::filesystem::path> data_home_;
};

// A wall clock stopped at a given instant (milliseconds since the epoch, negative allowed).
class StoppedClock final : public platform::Clock {
public:
  explicit StoppedClock(std::int64_t unix_ms) : unix_ms_(unix_ms) {}
  std::int64_t now_unix_ms() override { return unix_ms_; }
  std::chrono::steady_clock::time_point steady_now() override { return {}; }
  void sleep_for(std::chrono::milliseconds) override {}

private:
  std::int64_t unix_ms_;
};

} // namespace lm::test
