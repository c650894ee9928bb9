#include "lm-relay/relay_session.h"

#include <system_error>
#include <thread>
#include <type_traits>

namespace lm::relay {
namespace {

template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
template <class... Fs> Overloaded(Fs...) -> Overloaded<Fs...>;

bool is_running(const SessionState& state, const std::string& job_id) {
  return state.running_job_id && *state.running_job_id == job_id;
}

std::vector<SessionAction> finish(SessionState& state, SessionJobFinished&& in) {
  if (!is_running(state, in.job_id)) return {};
  state.running_job_id.reset();
  if (auto* f = std::get_if<JobFailed>(&in.outcome))
    return {SendText{encode_agent_error(in.job_id, f->code, f->message)}};
  const auto& done = std::get<JobCompleted>(in.outcome);
  return {SendText{encode_agent_event(in.job_id, MessageDone{})},
          SendText{encode_agent_done(in.job_id, done.summary, done.usage)}};
}

std::optional<SessionInput> input_of(RelayMessage&& message) {
  if (std::holds_alternative<RelaySubscribed>(message)) return SessionSubscribed{};
  if (auto* job = std::get_if<RelayJob>(&message)) return SessionJob{std::move(job->job)};
  if (auto* cancel = std::get_if<RelayCancel>(&message))
    return SessionCancel{std::move(cancel->job_id)};
  return std::nullopt; // ignored and unknown texts get no reply
}

SessionInput input_of(JobReport&& report) {
  if (auto* event = std::get_if<JobEvent>(&report))
    return SessionJobEvent{std::move(event->job_id), std::move(event->event)};
  auto& finished = std::get<JobFinished>(report);
  return SessionJobFinished{std::move(finished.job_id), std::move(finished.outcome)};
}

void cancel_held(SessionDriver& driver) {
  if (driver.cancel) driver.cancel->store(true);
}

} // namespace

std::vector<SessionAction> handle_session_input(SessionState& state, SessionInput input,
                                                std::int64_t now_unix_ms) {
  return std::visit(
      Overloaded{
          [](SessionSubscribed&) -> std::vector<SessionAction> { return {}; },
          [&](SessionJob& in) -> std::vector<SessionAction> {
            // The relay routes by device; a job for another one must not run here, busy or not.
            if (!state.device_id.empty() && !in.job.device_id.empty() &&
                in.job.device_id != state.device_id) {
              return {SendText{
                  encode_agent_error(in.job.job_id, kWrongDeviceCode, kWrongDeviceMessage)}};
            }
            if (state.running_job_id)
              return {SendText{encode_agent_error(in.job.job_id, "BUSY", kBusyMessage)}};
            state.running_job_id = in.job.job_id;
            std::vector<SessionAction> actions;
            actions.emplace_back(SendText{encode_job_accepted(in.job.job_id, now_unix_ms)});
            actions.emplace_back(SendText{encode_agent_event(in.job.job_id, MessageStart{})});
            actions.emplace_back(StartJob{std::move(in.job)});
            return actions;
          },
          [&](SessionCancel& in) -> std::vector<SessionAction> {
            if (is_running(state, in.job_id)) return {CancelJob{}};
            return {};
          },
          [&](SessionJobEvent& in) -> std::vector<SessionAction> {
            if (is_running(state, in.job_id))
              return {SendText{encode_agent_event(in.job_id, in.event)}};
            return {};
          },
          [&](SessionJobFinished& in) { return finish(state, std::move(in)); },
          [&](SessionSocketClosed&) -> std::vector<SessionAction> {
            if (state.running_job_id) return {CancelJob{}, EndSession{}};
            return {EndSession{}};
          },
      },
      input);
}

JobStarter thread_job_starter(platform::ProcessLauncher& launcher, platform::Clock& clock,
                              RunnerLimits limits) {
  return [&launcher, &clock, limits](JobStart start) -> Result<void> {
    try {
      std::thread(agent_job_thread_main, std::move(start.reports), std::move(start.job_id),
                  std::move(start.job), std::move(start.cancel), std::ref(launcher),
                  std::ref(clock), limits, std::move(start.report_budget))
          .detach();
    } catch (const std::system_error& e) {
      return fail(ErrorCode::kUnavailable, e.what());
    }
    return {};
  };
}

bool apply_session_input(SessionState& state, SessionInput input, RelaySocket& socket,
                         SessionDriver& driver, const SessionContext& context) {
  auto actions = handle_session_input(state, std::move(input), context.clock.now_unix_ms());
  for (auto& action : actions) {
    if (auto* send = std::get_if<SendText>(&action)) {
      if (!socket.send_text(send->text)) {
        cancel_held(driver);
        driver.ended = true;
        return false;
      }
    } else if (auto* start = std::get_if<StartJob>(&action)) {
      driver.cancel = std::make_shared<std::atomic<bool>>(false);
      std::string job_id = start->job.job_id;
      auto started = context.start_job(JobStart{driver.reports, job_id, std::move(start->job),
                                                driver.cancel, driver.report_budget});
      if (!started) {
        // No silent stall: the relay hears that this job ended, and the device is idle again.
        SessionJobFinished end{job_id,
                               JobFailed{"SPAWN_FAILED", "failed to start the job thread: " +
                                                             started.error().message}};
        if (!apply_session_input(state, std::move(end), socket, driver, context)) return false;
      }
    } else if (std::holds_alternative<CancelJob>(action)) {
      cancel_held(driver);
    } else {
      driver.ended = true;
    }
  }
  return true;
}

void run_relay_session(RelaySocket& socket, const std::atomic<bool>& stop,
                       const SessionContext& context) {
  auto [sender, receiver] = make_waking_channel<JobReport>();
  SessionState state{std::nullopt, context.device_id};
  SessionDriver driver{std::move(sender), nullptr, false};
  // With a wake source the read returns as soon as a job report arrives; without one the loop
  // looks at the reports between reads and pauses after an idle one.
  const int wake_fd = receiver.wake_fd();
  const bool waits = wake_fd >= 0 && socket.waits_with_wake();
  for (;;) {
    if (driver.ended) return;
    if (stop.load()) {
      cancel_held(driver);
      return;
    }
    bool handled = false;
    // While the socket holds a full queue the reports wait (and the jobs behind them); the
    // socket is still read, so a cancellation or a stop is still seen.
    auto room = [&] { return socket.pending_send_bytes() < kMaxQueuedSendBytes; };
    while (room()) {
      auto got = receiver.try_recv();
      if (got.status != RecvStatus::kValue) break;
      handled = true;
      if (!apply_session_input(state, input_of(std::move(*got.value)), socket, driver, context))
        return;
      if (driver.ended) return;
    }
    RecvOutcome received =
        waits ? socket.recv_text_or_wake(room() ? wake_fd : -1) : socket.recv_text();
    switch (received.kind) {
    case RecvKind::kText:
      if (auto input = input_of(parse_relay_message(received.text))) {
        if (!apply_session_input(state, std::move(*input), socket, driver, context)) return;
      }
      break;
    case RecvKind::kIdle:
      if (!handled && !waits) context.clock.sleep_for(context.idle_pause);
      break;
    case RecvKind::kClosed:
      apply_session_input(state, SessionSocketClosed{}, socket, driver, context);
      return;
    }
  }
}

} // namespace lm::relay
