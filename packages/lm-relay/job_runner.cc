#include "lm-relay/job_runner.h"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/unicode.h"
#include "lm-relay/agent_tools.h"
#include "lm-relay/output_mapping.h"
#include "lm-relay/running_tools.h"
#include "loamstead-pty-core/key_block.h"
#include "loamstead-pty-core/redact.h"

namespace lm::relay {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;
// How often a running tool's descendants are looked for.
constexpr std::chrono::milliseconds kTreeLook{1000};

JobFailed failed(std::string code, std::string message) {
  return JobFailed{std::move(code), std::move(message)};
}

// What the user can do when a tool's own safety gate refused the job's folder; none for other
// failures. The gates stay: the relay never passes the options that skip them.
std::optional<std::string_view> gate_hint(AgentTool tool, const std::deque<std::string>& tail,
                                          int exit_code) {
  const std::optional<FolderGate>& gate = agent_tool_row(tool).gate;
  if (!gate) return std::nullopt;
  const bool said = std::ranges::any_of(
      tail, [&](const std::string& line) { return line.find(gate->said) != std::string::npos; });
  if (said || exit_code == gate->exit_code) return gate->hint;
  return std::nullopt;
}

// Cuts `text` to at most `bound` bytes at a character boundary, "…" included.
void bound_text(std::string& text, std::size_t bound) {
  if (text.size() <= bound) return;
  text.resize(unicode::cut_at_char_boundary(text, bound - 3).size());
  text += "\u2026";
}

// `lines`: the errors the tool reported, or its standard-error tail; the gates are looked for in
// `stderr_tail`, where the tools print them.
JobFailed tool_failed(AgentTool tool, const std::deque<std::string>& stderr_tail,
                      const std::deque<std::string>& lines, int exit_code) {
  std::string message;
  if (auto hint = gate_hint(tool, stderr_tail, exit_code)) message = std::string(*hint) + "\n";
  if (lines.empty())
    return failed("TOOL_FAILED",
                  message + "the local AI CLI exited with code " + std::to_string(exit_code));
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  // The tail leaves the machine as the error text: it is redacted like any output, before it is
  // cut, so no cut can leave a secret's start that the rules no longer see.
  joined = pty_core::redact_text(joined).text;
  std::string_view rest(joined);
  for (bool first = true; !rest.empty() || first; first = false) {
    std::size_t lf = rest.find('\n');
    std::string line(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    bound_text(line, kMaxStderrTailLineBytes);
    if (!first) message += '\n';
    message += line;
  }
  bound_text(message, kMaxErrorMessageBytes);
  return failed("TOOL_FAILED", std::move(message));
}

// Whether a text starts (after JSON white space) as a JSON object does.
bool opens_object(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

// What one run has made of the tool's output: the events handed on, the errors it reported and
// the standard-error tail.
class Output {
public:
  Output(const AgentCommand& command, const EmitFn& emit) : command_(command), emit_(emit) {}

  void handle(CliLine line, bool discard_stdout) {
    // Key blocks are followed per stream, on every line as it arrives: before the standard-error
    // tail drops the block's first line, and before standard output is mapped.
    pty_core::KeyBlockTracker& keys =
        line.stream == CliStream::kStderr ? stderr_keys_ : stdout_keys_;
    if (auto replaced = keys.filter(line.text)) line.text = std::move(*replaced);
    if (line.stream == CliStream::kStderr) {
      push_stderr_tail(tail_, line.text);
      return;
    }
    if (discard_stdout) return;
    // A record longer than the reader takes cannot be read; its start is no answer.
    if (line.truncated && opens_object(line.text)) return;
    map_cli_line_into(command_.tool, line.text, seq_, events_, &line_errors_);
    for (auto& error : line_errors_) {
      // A tool may report one error twice (Codex: the notice, then the failed turn).
      if (!errors_.empty() && errors_.back() == error) continue;
      errors_.push_back(std::move(error));
      if (errors_.size() > kStderrTailLines) errors_.pop_front();
    }
    line_errors_.clear();
    for (auto& event : events_) {
      // The summary comes from the last delta with words (a plain answer's blank lines are
      // deltas of their own).
      if (auto* delta = std::get_if<ContentDelta>(&event);
          delta && !unicode::is_blank(delta->delta))
        last_text_ = delta->delta;
      emit_(std::move(event));
    }
  }

  JobOutcome outcome(bool cancelled, int exit_code) const {
    if (cancelled) return failed("CANCELLED", "the job was cancelled");
    // The errors the tool reported in its output say more than its standard error (where the
    // tools print notices and warnings); without any, the standard-error tail is the message.
    if (exit_code != 0)
      return tool_failed(command_.tool, tail_, errors_.empty() ? tail_ : errors_, exit_code);
    return JobCompleted{summarize(last_text_), {}};
  }

private:
  const AgentCommand& command_;
  const EmitFn& emit_;
  std::deque<std::string> tail_;
  std::deque<std::string> errors_; // the last errors reported on standard output, redacted
  pty_core::KeyBlockTracker stdout_keys_;
  pty_core::KeyBlockTracker stderr_keys_;
  std::optional<std::string> last_text_;
  std::uint64_t seq_ = 0;
  std::vector<AgentEvent> events_; // one line's, kept for its room
  std::vector<std::string> line_errors_;
};

// SIGTERM to the group, up to the grace for the tool to end, then SIGKILL to the group (also
// when the tool ended, for what it left behind). Returns the tool's exit value when it ended.
std::optional<int> stop_group(platform::ChildProcess& child, const RunnerLimits& limits) {
  (void)child.signal_group(platform::StopSignal::kTerminate);
  auto ended = child.wait_for(limits.kill_grace);
  (void)child.signal_group(platform::StopSignal::kKill);
  if (ended && *ended) return **ended;
  ended = child.wait_for(limits.kill_grace);
  if (ended && *ended) return **ended;
  return std::nullopt;
}

struct Readers {
  std::shared_ptr<platform::PipeReader> out;
  std::shared_ptr<platform::PipeReader> err;
  std::shared_ptr<ByteBudget> budget; // the lines read and not yet handled
  std::vector<std::thread> threads;

  void interrupt() const {
    out->interrupt();
    err->interrupt();
    budget->close();
  }
  void join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

void pump_guarded(const std::shared_ptr<platform::PipeReader>& pipe, CliStream stream,
                  Sender<CliLines> lines, std::size_t max_line_bytes,
                  const std::shared_ptr<ByteBudget>& budget) {
  try {
    pump_cli_lines(*pipe, stream, std::move(lines), max_line_bytes, budget.get());
  } catch (...) {
    // A reader that fails ends its stream; the job's outcome is decided by the tool's exit.
  }
}

JobFailed launch_failed(const AgentCommand& command, std::string_view cause) {
  return failed("SPAWN_FAILED",
                "failed to launch '" + command.program + "': " + std::string(cause));
}

// One run of the tool, in four steps: start it with its readers; stream its output until the
// output closes (or lingers past the tool's end); await its end; drain the last lines. Every
// deadline is read from `clock`, and no wait on the output is longer than one pass, so the run
// follows the clock it is given.
class CliRun {
public:
  CliRun(platform::ProcessLauncher& launcher, platform::Clock& clock, const AgentCommand& command,
         const EmitFn& emit, const std::atomic<bool>& cancel, const RunnerLimits& limits)
      : launcher_(launcher), clock_(clock), command_(command), cancel_(cancel), limits_(limits),
        tools_(limits.tools != nullptr ? *limits.tools : RunningTools::process()),
        output_(command, emit) {}
  CliRun(const CliRun&) = delete;
  CliRun& operator=(const CliRun&) = delete;
  // A run left half-way (an event handler threw) still stops its readers.
  ~CliRun() {
    if (std::none_of(readers_.threads.begin(), readers_.threads.end(),
                     [](const std::thread& t) { return t.joinable(); })) {
      return;
    }
    readers_.interrupt();
    readers_.join();
  }

  // Starts the tool with the prompt on its standard input, and a reader per output stream. The
  // failure when the tool or a reader cannot start.
  std::optional<JobFailed> start() {
    // Once the program is ending no tool starts; before that, the program's end waits for this one.
    slot_ = tools_.reserve();
    if (!slot_) return failed("CANCELLED", "the job was cancelled");
    // The system text goes in a file only this user can read, kept until the run ends.
    std::vector<std::string> args = command_.arg_list;
    if (const auto& file = command_.private_file; file && file->arg_index < args.size()) {
      auto made = launcher_.make_private_file(file->file_name, file->text);
      if (!made) return launch_failed(command_, made.error().message);
      private_file_ = std::move(*made);
      args[file->arg_index] += private_file_->path();
    }
    auto started = launcher_.spawn(
        platform::SpawnRequest{command_.program, std::move(args), command_.working_dir});
    if (!started) {
      if (started.error().kind == platform::SpawnFailure::kNotFound) {
        return failed("TOOL_NOT_FOUND",
                      "local AI CLI '" + command_.program + "' is not installed or not on PATH");
      }
      return launch_failed(command_, started.error().message);
    }
    child_ = std::move(*started);
    slot_->attach(*child_);
    // The prompt travels on standard input, which is then closed; a tool that reads its input
    // sees the prompt and then end-of-input.
    if (auto sent = child_->send_stdin(command_.input); !sent) {
      (void)stop_group(*child_, limits_);
      return launch_failed(command_, sent.error().message);
    }
    auto [sender, receiver] = make_channel<CliLines>();
    receiver_.emplace(std::move(receiver));
    readers_.out = child_->stdout_reader();
    readers_.err = child_->stderr_reader();
    readers_.budget = std::make_shared<ByteBudget>(limits_.max_queued_line_bytes);
    try {
      readers_.threads.emplace_back(pump_guarded, readers_.out, CliStream::kStdout, sender,
                                    limits_.max_line_bytes, readers_.budget);
      readers_.threads.emplace_back(pump_guarded, readers_.err, CliStream::kStderr, sender,
                                    limits_.max_line_bytes, readers_.budget);
    } catch (const std::exception& e) {
      readers_.interrupt();
      (void)stop_group(*child_, limits_);
      readers_.join();
      return launch_failed(command_, std::string("cannot start a reader: ") + e.what());
    }
    return std::nullopt;
  }

  // Hands the output on as it comes, until both streams have ended, the job is cancelled, or the
  // tool has ended while something it started still holds its output open: every pass or so the
  // run looks whether the tool has ended, and a stream linger after that the readers are stopped,
  // so such a process cannot hold the job.
  void stream() {
    auto last_look = clock_.steady_now();
    auto last_tree_look = last_look;
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    for (;;) {
      if (stop_asked()) {
        cancelled_ = true;
        exit_code_ = stop_group(*child_, limits_).value_or(-1);
        return;
      }
      auto got = receiver_->recv_for(limits_.pass);
      if (got.status == RecvStatus::kValue) {
        const std::size_t bytes = line_bytes(*got.value);
        for (CliLine& line : *got.value) output_.handle(std::move(line), false);
        readers_.budget->release(bytes);
      }
      if (got.status == RecvStatus::kDisconnected) {
        disconnected_ = true;
        return;
      }
      if (clock_.steady_now() - last_look >= limits_.pass) {
        last_look = clock_.steady_now();
        // What the tool starts outside its group (Claude's background shells have sessions of
        // their own) is looked for now and then, so a stop still finds it once orphaned.
        if (!exit_code_ && last_look - last_tree_look >= kTreeLook) {
          last_tree_look = last_look;
          child_->note_descendants();
        }
        if (!exit_code_) {
          auto ended = child_->wait_for(std::chrono::milliseconds(0));
          if (ended && *ended) {
            exit_code_ = **ended;
            ended_at = last_look;
          }
        }
        if (ended_at && last_look - *ended_at >= limits_.stream_linger) return;
      }
    }
  }

  // The tool closed its output (or the linger ran out): waits for it to end. The wait goes on
  // while it runs, but a cancellation still stops it.
  void await_exit() {
    while (!exit_code_) {
      auto ended = child_->wait_for(limits_.pass);
      if (!ended) {
        exit_code_ = -1;
        return;
      }
      if (*ended) {
        exit_code_ = **ended;
        return;
      }
      if (stop_asked() && !cancelled_) {
        cancelled_ = true;
        exit_code_ = stop_group(*child_, limits_).value_or(-1);
      }
    }
  }

  // Gives the readers the linger to reach the end of their streams, stops them, and hands on what
  // they read (a cancelled job's standard output no more). The job's outcome.
  JobOutcome drain() {
    std::vector<CliLine> pending;
    auto linger_end = clock_.steady_now() + limits_.stream_linger;
    while (!disconnected_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(linger_end - clock_.steady_now());
      if (left.count() <= 0) break;
      auto got = receiver_->recv_for(std::min(left, limits_.pass));
      if (got.status == RecvStatus::kValue) {
        readers_.budget->release(line_bytes(*got.value));
        for (CliLine& line : *got.value) pending.push_back(std::move(line));
      }
      if (got.status == RecvStatus::kDisconnected) disconnected_ = true;
    }
    if (!disconnected_) readers_.interrupt();
    readers_.join();
    for (auto got = receiver_->try_recv(); got.status == RecvStatus::kValue;
         got = receiver_->try_recv()) {
      for (CliLine& line : *got.value) pending.push_back(std::move(line));
    }
    for (auto& line : pending) output_.handle(std::move(line), cancelled_);
    return output_.outcome(cancelled_, *exit_code_);
  }

private:
  // The job's cancellation, or the program's end.
  bool stop_asked() const { return cancel_.load() || tools_.ending(); }

  platform::ProcessLauncher& launcher_;
  platform::Clock& clock_;
  const AgentCommand& command_;
  const std::atomic<bool>& cancel_;
  const RunnerLimits& limits_;
  RunningTools& tools_;
  std::unique_ptr<platform::PrivateFile> private_file_;
  std::unique_ptr<platform::ChildProcess> child_;
  // After child_: given back before the child is reaped.
  std::optional<RunningTools::Slot> slot_;
  std::optional<Receiver<CliLines>> receiver_;
  Readers readers_;
  Output output_;
  bool cancelled_ = false;
  bool disconnected_ = false; // both streams ended
  std::optional<int> exit_code_;
};

} // namespace

void push_stderr_tail(std::deque<std::string>& tail, std::string_view line) {
  if (unicode::is_blank(line)) return;
  tail.emplace_back(line);
  while (tail.size() > kStderrTailLines) tail.pop_front();
}

std::optional<std::string> summarize(const std::optional<std::string>& last_text) {
  if (!last_text) return std::nullopt;
  std::string_view first(*last_text);
  if (auto lf = first.find('\n'); lf != std::string_view::npos) {
    first = first.substr(0, lf);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  first = unicode::trim_white_space(first);
  if (first.empty()) return std::string("Response complete");
  if (first.size() > kMaxSummaryBytes)
    return std::string(unicode::cut_at_char_boundary(first, kMaxSummaryBytes)) + "\u2026";
  return std::string(first);
}

std::size_t line_bytes(const CliLines& lines) {
  std::size_t n = 0;
  for (const CliLine& line : lines) n += line.text.size() + 1;
  return n;
}

std::size_t event_bytes(const AgentEvent& event) {
  return std::visit(
             [](const auto& e) -> std::size_t {
               using E = std::decay_t<decltype(e)>;
               if constexpr (std::is_same_v<E, ContentDelta>) {
                 return e.delta.size();
               } else if constexpr (std::is_same_v<E, ToolUse>) {
                 return e.tool_id.size() + e.tool_name.size() +
                        (e.input ? json::write(*e.input).size() : 0);
               } else if constexpr (std::is_same_v<E, ToolResult>) {
                 return e.tool_id.size() + e.result.size();
               } else {
                 return 0;
               }
             },
             event) +
         64; // the message around it
}

void pump_cli_lines(platform::PipeReader& pipe, CliStream stream, Sender<CliLines> lines,
                    std::size_t max_line_bytes, ByteBudget* budget) {
  std::array<char, kReadBufferBytes> buffer;
  // A line is held up to a few bytes past the cap, so the cut can find the character boundary.
  const std::size_t keep = max_line_bytes + 4;
  std::string line; // the start of a line that an earlier read began
  CliLines batch;
  std::size_t last_batch = 0;
  bool poisoned = false; // a line was not valid UTF-8: read on to the end, send nothing more
  // `text`: the whole line, in `line` or (when a read holds all of it) in the buffer.
  auto finish = [&](std::string_view text, bool had_lf) {
    bool cut = text.size() > max_line_bytes;
    if (cut) {
      text = unicode::cut_at_char_boundary(text, max_line_bytes);
    } else if (had_lf && !text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
    }
    if (unicode::is_valid_utf8(text)) {
      // Room for the line feed a plain line's delta ends with.
      std::string owned;
      owned.reserve(text.size() + 1);
      owned.assign(text);
      batch.push_back(CliLine{stream, std::move(owned), cut});
    } else {
      poisoned = true;
    }
    line.clear();
  };
  // False when the receiver is gone.
  auto flush = [&] {
    if (batch.empty()) return true;
    last_batch = batch.size();
    // The reader waits here, reading no further, while what it sent before is not handled.
    const std::size_t bytes = budget != nullptr ? line_bytes(batch) : 0;
    if (budget != nullptr && !budget->acquire(bytes)) return false;
    bool sent = lines.send(std::exchange(batch, {}));
    if (!sent && budget != nullptr) budget->release(bytes);
    batch.reserve(last_batch); // reads of a steady tool complete about as many lines each
    return sent;
  };
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      if (lf != std::string_view::npos && line.empty()) {
        // The whole line is in this read: no copy into `line` first.
        if (!poisoned) finish(part.substr(0, keep), true);
        chunk.remove_prefix(lf + 1);
        continue;
      }
      if (!poisoned) line.append(part.substr(0, keep - std::min(keep, line.size())));
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      if (!poisoned) finish(line, true);
    }
    if (!flush()) return;
  }
  if (!poisoned && !line.empty()) finish(line, false);
  (void)flush();
}

JobOutcome run_agent_cli(platform::ProcessLauncher& launcher, platform::Clock& clock,
                         const AgentCommand& command, const EmitFn& emit,
                         const std::atomic<bool>& cancel, const RunnerLimits& limits) {
  CliRun run(launcher, clock, command, emit, cancel, limits);
  if (auto failure = run.start()) return std::move(*failure);
  run.stream();
  run.await_exit();
  return run.drain();
}

JobOutcome execute_agent_job(platform::ProcessLauncher& launcher, platform::Clock& clock,
                             const AgentJob& job, const EmitFn& emit,
                             const std::atomic<bool>& cancel, const RunnerLimits& limits) {
  auto command = build_agent_command(job);
  if (!command) return failed(command.error().code, command.error().message);
  return run_agent_cli(launcher, clock, *command, emit, cancel, limits);
}

void agent_job_thread_main(Sender<JobReport> reports, std::string job_id, const AgentJob& job,
                           const std::shared_ptr<const std::atomic<bool>>& cancel,
                           platform::ProcessLauncher& launcher, platform::Clock& clock,
                           RunnerLimits limits, const std::shared_ptr<ByteBudget>& report_budget) {
  JobOutcome outcome;
  try {
    RunningTools& tools = limits.tools != nullptr ? *limits.tools : RunningTools::process();
    auto ending = [&] { return cancel->load() || tools.ending(); };
    EmitFn emit = [&](AgentEvent event) {
      BudgetHold hold;
      if (report_budget) {
        // While the session cannot send what it has, the job waits here and reads no further
        // output, so its pipes fill and the tool blocks.
        const std::size_t bytes = event_bytes(event);
        if (!report_budget->acquire(bytes, ending)) return;
        hold = BudgetHold(report_budget, bytes);
      }
      reports.send(JobEvent{job_id, std::move(event), std::move(hold)});
    };
    outcome = execute_agent_job(launcher, clock, job, emit, *cancel, limits);
  } catch (const std::exception& e) {
    outcome = failed("TOOL_FAILED", std::string("the job failed: ") + e.what());
  } catch (...) {
    outcome = failed("TOOL_FAILED", "the job failed");
  }
  reports.send(JobFinished{job_id, std::move(outcome)});
}

} // namespace lm::relay
