// Runs one relay job: starts the local AI tool as a child process, streams its standard-output
// lines as events while it runs, honours cancellation and ends with one JobOutcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lm-relay/agent_command.h"
#include "lm-relay/byte_budget.h"
#include "lm-relay/channel.h"
#include "lm-relay/relay_message.h"
#include "lm-relay/running_tools.h"
#include "platform/clock.h"
#include "platform/process_launcher.h"

namespace lm::relay {

struct JobCompleted {
  std::optional<std::string> summary;
  JobUsage usage; // the runner fills neither count
};
struct JobFailed {
  std::string code; // UNSUPPORTED_TOOL, TOOL_NOT_FOUND, SPAWN_FAILED, CANCELLED, TOOL_FAILED
  std::string message;
};
using JobOutcome = std::variant<JobCompleted, JobFailed>;

// What a job thread sends to the session: its events in order, then one JobFinished.
struct JobEvent {
  std::string job_id;
  AgentEvent event;
  // The event's bytes in the session's report budget, given back when the session has taken it.
  BudgetHold hold{};
};
struct JobFinished {
  std::string job_id;
  JobOutcome outcome;
};
using JobReport = std::variant<JobEvent, JobFinished>;

enum class CliStream { kStdout, kStderr };

// One line from a reader thread: valid UTF-8, without its line ending.
struct CliLine {
  CliStream stream = CliStream::kStdout;
  std::string text;
  bool truncated = false; // cut at RunnerLimits::max_line_bytes; the rest of the line was dropped
};
// The lines completed by one read of a pipe, in order.
using CliLines = std::vector<CliLine>;

struct RunnerLimits {
  // The receive loop's pass: how soon a cancellation is seen.
  std::chrono::milliseconds pass{100};
  // After SIGTERM to the tool's group, how long the tool has before SIGKILL.
  std::chrono::milliseconds kill_grace{2000};
  // After the tool has ended, how long its output pipes may stay open (held by a process it
  // started) before the readers stop.
  std::chrono::milliseconds stream_linger{1000};
  // Longer lines are cut at read time.
  std::size_t max_line_bytes = std::size_t{8} << 20;
  // The bytes of output lines read from the tool's pipes and not yet handled: at the bound the
  // readers stop reading and the tool blocks on its pipe, as on a slow terminal.
  std::size_t max_queued_line_bytes = std::size_t{1} << 20;
  // Where the run's tool is kept for the program's end (whose start counts as a cancellation);
  // none: the process's own.
  RunningTools* tools = nullptr;
};

inline constexpr std::size_t kStderrTailLines = 8;
// TOOL_FAILED's message: each line of the redacted standard-error tail is cut to this many bytes,
// and the whole message to kMaxErrorMessageBytes (both with "…" at a cut), like a content delta.
inline constexpr std::size_t kMaxStderrTailLineBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxErrorMessageBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxSummaryBytes = 200;

using EmitFn = std::function<void(AgentEvent)>;

// The job thread's body: runs the job and sends its JobEvents and then its JobFinished (every
// outcome, CANCELLED included); sends to an ended session are dropped. Catches everything. With
// `report_budget`, each event takes its bytes from it before it is sent and waits while the
// budget is spent (the session has not taken what was sent before); an event that would wait
// while the job is cancelled or the program ends is dropped.
void agent_job_thread_main(Sender<JobReport> reports, std::string job_id, const AgentJob& job,
                           const std::shared_ptr<const std::atomic<bool>>& cancel,
                           platform::ProcessLauncher& launcher, platform::Clock& clock,
                           RunnerLimits limits = {},
                           const std::shared_ptr<ByteBudget>& report_budget = nullptr);

// The bytes an event counts for in a report budget: its texts and its tool input as JSON.
std::size_t event_bytes(const AgentEvent& event);

// Builds the command (a command error becomes Failed) and runs it.
JobOutcome execute_agent_job(platform::ProcessLauncher& launcher, platform::Clock& clock,
                             const AgentJob& job, const EmitFn& emit,
                             const std::atomic<bool>& cancel, const RunnerLimits& limits = {});

// Runs the tool to its end, or until `cancel` is seen (then its process group gets SIGTERM and,
// after the grace, SIGKILL). Events go to `emit` on the calling thread, in order. Every wait is
// bounded or ends on `cancel`. A death by signal N counts as exit code 128 + N. The prompt goes to
// the tool's standard input and a private file holds the system text until the run ends.
// TOOL_FAILED carries the last errors the tool reported on its standard output (redacted, each
// once in a row), or without any, the redacted standard-error tail; bounded, and after a plain
// hint when a tool's folder gate refused the job. Each stream has its own key-block tracker,
// which sees every line as it arrives: the body of a private key printed line by line never
// leaves, on either stream, even when the block's first line is no longer in the tail. The linger
// and the passes are measured on `clock`'s steady time (any thread may read it); the waits for
// the tool's end are the child's own.
JobOutcome run_agent_cli(platform::ProcessLauncher& launcher, platform::Clock& clock,
                         const AgentCommand& command, const EmitFn& emit,
                         const std::atomic<bool>& cancel, const RunnerLimits& limits = {});

// Appends a non-blank line and keeps the last kStderrTailLines.
void push_stderr_tail(std::deque<std::string>& tail, std::string_view line);

// The summary of a completed job from the last delta it handed on (none: no summary).
std::optional<std::string> summarize(const std::optional<std::string>& last_text);

// A reader thread's body: splits the pipe into lines (LF, then one CR, removed), cuts lines at
// max_line_bytes, and sends the lines each read completes as one batch. After a line that is not
// valid UTF-8 it sends nothing more but keeps reading to the end, so the tool never writes into a
// closed pipe. With `budget`, a batch first takes the bytes of its lines from it (the receiver
// gives them back), and the reader reads no further while it waits; a closed budget ends it.
void pump_cli_lines(platform::PipeReader& pipe, CliStream stream, Sender<CliLines> lines,
                    std::size_t max_line_bytes, ByteBudget* budget = nullptr);

// The bytes of a batch's lines, as pump_cli_lines takes them from its budget.
std::size_t line_bytes(const CliLines& lines);

} // namespace lm::relay
