// One relay session: the life of one open relay connection. A pure state machine decides what
// each input leads to; the driver reads the socket and the job reports and carries it out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lm-relay/byte_budget.h"
#include "lm-relay/channel.h"
#include "lm-relay/job_runner.h"
#include "lm-relay/relay_message.h"
#include "lm-relay/relay_socket.h"
#include "platform/clock.h"
#include "platform/process_launcher.h"

namespace lm::relay {

inline constexpr std::string_view kBusyMessage = "the device is already running a job";
inline constexpr std::string_view kWrongDeviceCode = "WRONG_DEVICE";
inline constexpr std::string_view kWrongDeviceMessage = "the job is for another device";

struct SessionState {
  std::optional<std::string> running_job_id; // none: idle
  // This device's id. A job naming another device (a non-empty deviceId that differs) is refused
  // with an agent_error and never run; empty: no job is refused for its deviceId.
  std::string device_id;
};

struct SessionSubscribed {};
struct SessionJob {
  AgentJob job;
};
struct SessionCancel {
  std::string job_id;
};
struct SessionJobEvent {
  std::string job_id;
  AgentEvent event;
};
struct SessionJobFinished {
  std::string job_id;
  JobOutcome outcome;
};
struct SessionSocketClosed {};
using SessionInput = std::variant<SessionSubscribed, SessionJob, SessionCancel, SessionJobEvent,
                                  SessionJobFinished, SessionSocketClosed>;

struct SendText {
  std::string text;
};
struct StartJob {
  AgentJob job;
};
struct CancelJob {};
struct EndSession {};
using SessionAction = std::variant<SendText, StartJob, CancelJob, EndSession>;

// The actions for one input, in order, and the state change. No I/O; `now_unix_ms` stamps a
// job_accepted message.
std::vector<SessionAction> handle_session_input(SessionState& state, SessionInput input,
                                                std::int64_t now_unix_ms);

// What a started job is handed: the report channel, its id, the job and its cancel flag (set by
// the session only, never cleared).
struct JobStart {
  Sender<JobReport> reports;
  std::string job_id;
  AgentJob job;
  std::shared_ptr<std::atomic<bool>> cancel;
  // The session's budget for the job's events not yet taken (none: unbounded).
  std::shared_ptr<ByteBudget> report_budget{};
};

// Starts the thread of one accepted job and returns at once; an error when no thread can start.
using JobStarter = std::function<Result<void>(JobStart)>;

// Runs each job on a new detached thread with agent_job_thread_main, the given launcher and clock
// (which must outlive every job thread).
JobStarter thread_job_starter(platform::ProcessLauncher& launcher, platform::Clock& clock,
                              RunnerLimits limits = {});

struct SessionContext {
  JobStarter start_job;
  platform::Clock& clock;
  std::chrono::milliseconds idle_pause{20};
  std::string device_id{}; // becomes SessionState::device_id
};

// The bytes of job events that may wait for the session, and of messages that may wait for the
// socket before the session takes no more events (it still reads the socket, so a cancellation
// and a stop still work). With the job's own bound on lines read from the tool (RunnerLimits),
// this is what a tool can have waiting between its pipes and a relay that does not read.
inline constexpr std::size_t kMaxQueuedReportBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxQueuedSendBytes = std::size_t{1} << 20;

// The driver's state besides SessionState.
struct SessionDriver {
  Sender<JobReport> reports;                 // the session's own sender; job threads get copies
  std::shared_ptr<std::atomic<bool>> cancel; // the flag of the last started job
  bool ended = false;
  std::shared_ptr<ByteBudget> report_budget{std::make_shared<ByteBudget>(kMaxQueuedReportBytes)};
};

// Runs the state machine for one input and performs its actions. False when a send failed: the
// running job is then cancelled, the remaining actions are dropped and the session is ended. A
// job whose thread cannot start is ended at once with an agent_error (SPAWN_FAILED).
bool apply_session_input(SessionState& state, SessionInput input, RelaySocket& socket,
                         SessionDriver& driver, const SessionContext& context);

// The session loop on the calling thread until the socket closes, a send fails or `stop` is set;
// a running job is cancelled in every case. Job reports waiting are handled before each socket
// read. A socket that waits with a wake source returns from its read as soon as a report arrives;
// with any other socket, after an idle read in a pass that handled nothing the loop sleeps the
// idle pause. The caller closes the socket afterwards.
void run_relay_session(RelaySocket& socket, const std::atomic<bool>& stop,
                       const SessionContext& context);

} // namespace lm::relay
