// Runs a helper program to completion with posix_spawn (never a shell): empty standard input,
// standard output and standard error captured up to a cap, killed at a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lm::rdp {

struct CapturedRun {
  std::optional<int> exit_code; // none when the program ended by a signal
  std::string out;              // at most max_output_bytes
  std::string err;              // at most max_output_bytes
  bool out_truncated = false;
  bool timed_out = false; // killed at the deadline (with its process group)
};

struct RunLimits {
  std::chrono::milliseconds timeout{120'000};
  std::size_t max_output_bytes = std::size_t{64} * 1024; // per stream; the rest is read and dropped
};

// Starts `program` with `args` (argv[0] is the program path), in its own process group, and waits
// for it. Fails only when it cannot be started: the operating system's error text. Thread
// rule: any thread; blocks until the program ends or the deadline passes.
[[nodiscard]] Result<CapturedRun> run_captured(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const RunLimits& limits);

} // namespace lm::rdp
