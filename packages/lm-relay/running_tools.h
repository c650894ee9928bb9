// The tool processes that relay jobs run, kept so that the program's end can end them first: a
// tool never outlives the program that started it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/process_launcher.h"

namespace lm::relay {

// Thread rule: any thread.
class RunningTools {
public:
  // A place for one tool, taken before it starts and given back when its run has ended (after
  // its process group was signalled, before the child is reaped). Move-only.
  class Slot {
  public:
    Slot(Slot&& other) noexcept : tools_(std::exchange(other.tools_, nullptr)), id_(other.id_) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        tools_ = std::exchange(other.tools_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }
    // The started child; it must outlive the slot (destroy the slot first).
    void attach(platform::ChildProcess& child);

  private:
    friend class RunningTools;
    Slot(RunningTools* tools, std::uint64_t id) : tools_(tools), id_(id) {}
    void reset();
    RunningTools* tools_;
    std::uint64_t id_;
  };

  RunningTools() = default;
  RunningTools(const RunningTools&) = delete;
  RunningTools& operator=(const RunningTools&) = delete;

  // The one this process's jobs use.
  static RunningTools& process();

  // A slot for a tool about to start; none once the program is ending (the tool must not start).
  [[nodiscard]] std::optional<Slot> reserve();
  // Whether the program is ending: every run treats it as a cancellation.
  bool ending() const;
  std::size_t count() const;

  // The program's end: no tool starts from now on, every running one is cancelled (its group gets
  // SIGTERM and, after the runner's grace, SIGKILL), and this waits until every run has given its
  // slot back or `deadline` has come; then the groups of the runs still holding one get SIGKILL.
  // True when every run ended in time.
  bool end_all(std::chrono::steady_clock::time_point deadline);

private:
  void release(std::uint64_t id);

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool ending_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, platform::ChildProcess*> slots_; // nullptr: not started yet
};

} // namespace lm::relay
