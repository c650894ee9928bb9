#include "lm-relay/job_runner.h"

#include <array>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "lm-relay/output_mapping.h"
#include "loamstead-pty-core/key_block.h"
#include "loamstead-pty-core/redact.h"

namespace lm::relay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferBytes = 8192;

JobFailed failed(std::string code, std::string message) {
  return JobFailed{std::move(code), std::move(message)};
}

// What the user can do when a tool's own safety gate refused the job's folder; none for other
// failures. The gates stay: the relay never passes the options that skip them.
std::optional<std::string_view> gate_hint(AgentTool tool, const std::deque<std::string>& tail,
                                          int exit_code) {
  auto said = [&](std::string_view text) {
    for (const auto& line : tail) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  if (tool == AgentTool::kCodex && said("Not inside a trusted directory")) {
    return "Codex works only inside a Git repository or a folder you have trusted in Codex. "
           "Choose a job folder inside a Git repository (or run \"git init\" in it), or trust "
           "the folder in Codex (run \"codex\" there once and accept); then send the job again.";
  }
  if (tool == AgentTool::kGemini &&
      (exit_code == kGeminiUntrustedFolderExit || said("not running in a trusted directory"))) {
    return "Gemini CLI works only in a folder you have trusted. Trust the folder in Gemini CLI "
           "(run \"gemini\" there once and accept, or add it to ~/.gemini/trustedFolders.json); "
           "then send the job again.";
  }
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

// The state of one run that the loop, the wait and the drain share.
class Run {
public:
  Run(const AgentCommand& command, const EmitFn& emit) : command_(command), emit_(emit) {}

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
    map_cli_line_into(command_.tool, line.text, seq_, events_, &line_errors_);
    for (auto& error : line_errors_) {
      // A tool may report one error twice (Codex: the notice, then the failed turn).
      if (!errors_.empty() && errors_.back() == error) continue;
      errors_.push_back(std::move(error));
      if (errors_.size() > kStderrTailLines) errors_.pop_front();
    }
    line_errors_.clear();
    for (auto& event : events_) {
      if (auto* delta = std::get_if<ContentDelta>(&event)) last_text_ = delta->delta;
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
  std::vector<std::thread> threads;

  void interrupt() const {
    out->interrupt();
    err->interrupt();
  }
  void join() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

void pump_guarded(std::shared_ptr<platform::PipeReader> pipe, CliStream stream,
                  Sender<CliLines> lines, std::size_t max_line_bytes) {
  try {
    pump_cli_lines(*pipe, stream, std::move(lines), max_line_bytes);
  } catch (...) {
    // A reader that fails ends its stream; the job's outcome is decided by the tool's exit.
  }
}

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

void pump_cli_lines(platform::PipeReader& pipe, CliStream stream, Sender<CliLines> lines,
                    std::size_t max_line_bytes) {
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
      batch.push_back(CliLine{stream, std::string(text), cut});
    } else {
      poisoned = true;
    }
    line.clear();
  };
  // False when the receiver is gone.
  auto flush = [&] {
    if (batch.empty()) return true;
    last_batch = batch.size();
    bool sent = lines.send(std::exchange(batch, {}));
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

JobOutcome run_agent_cli(platform::ProcessLauncher& launcher, const AgentCommand& command,
                         const EmitFn& emit, const std::atomic<bool>& cancel,
                         const RunnerLimits& limits) {
  // The system text goes in a file only this user can read, kept until the run ends.
  std::unique_ptr<platform::PrivateFile> private_file;
  std::vector<std::string> args = command.arg_list;
  if (const auto& file = command.private_file; file && file->arg_index < args.size()) {
    auto made = launcher.make_private_file(file->file_name, file->text);
    if (!made) {
      return failed("SPAWN_FAILED",
                    "failed to launch '" + command.program + "': " + made.error().message);
    }
    private_file = std::move(*made);
    args[file->arg_index] += private_file->path();
  }
  auto started =
      launcher.spawn(platform::SpawnRequest{command.program, std::move(args), command.working_dir});
  if (!started) {
    if (started.error().kind == platform::SpawnFailure::kNotFound) {
      return failed("TOOL_NOT_FOUND",
                    "local AI CLI '" + command.program + "' is not installed or not on PATH");
    }
    return failed("SPAWN_FAILED",
                  "failed to launch '" + command.program + "': " + started.error().message);
  }
  platform::ChildProcess& child = **started;
  // The prompt travels on standard input, which is then closed; a tool that reads its input sees
  // the prompt and then end-of-input.
  if (auto sent = child.send_stdin(command.input); !sent) {
    (void)stop_group(child, limits);
    return failed("SPAWN_FAILED",
                  "failed to launch '" + command.program + "': " + sent.error().message);
  }

  auto [sender, receiver] = make_channel<CliLines>();
  Readers readers{child.stdout_reader(), child.stderr_reader(), {}};
  try {
    readers.threads.emplace_back(pump_guarded, readers.out, CliStream::kStdout, sender,
                                 limits.max_line_bytes);
    readers.threads.emplace_back(pump_guarded, readers.err, CliStream::kStderr, sender,
                                 limits.max_line_bytes);
  } catch (const std::exception& e) {
    readers.interrupt();
    (void)stop_group(child, limits);
    readers.join();
    return failed("SPAWN_FAILED",
                  "failed to launch '" + command.program + "': cannot start a reader: " + e.what());
  }
  sender.reset();

  Run run(command, emit);
  bool cancelled = false;
  std::optional<int> exit_code;
  std::optional<Clock::time_point> ended_at;
  Clock::time_point last_look = Clock::now();
  bool disconnected = false;
  for (;;) {
    if (cancel.load()) {
      cancelled = true;
      exit_code = stop_group(child, limits).value_or(-1);
      break;
    }
    auto got = receiver.recv_for(limits.pass);
    if (got.status == RecvStatus::kValue) {
      for (CliLine& line : *got.value) run.handle(std::move(line), false);
    }
    if (got.status == RecvStatus::kDisconnected) {
      disconnected = true;
      break;
    }
    // Every pass or so, look whether the tool has ended while something it started still holds
    // its output open: after the linger the readers stop, so such a process cannot hold the job.
    if (Clock::now() - last_look >= limits.pass) {
      last_look = Clock::now();
      if (!exit_code) {
        auto ended = child.wait_for(std::chrono::milliseconds(0));
        if (ended && *ended) {
          exit_code = **ended;
          ended_at = last_look;
        }
      }
      if (ended_at && last_look - *ended_at >= limits.stream_linger) break;
    }
  }

  // The tool closed its output (or the linger ran out): wait for it to end. The wait goes on
  // while it runs, but a cancellation still stops it.
  while (!exit_code) {
    auto ended = child.wait_for(limits.pass);
    if (!ended) {
      exit_code = -1;
      break;
    }
    if (*ended) {
      exit_code = **ended;
      break;
    }
    if (cancel.load() && !cancelled) {
      cancelled = true;
      exit_code = stop_group(child, limits).value_or(-1);
    }
  }

  // Give the readers the linger to reach the end of their streams, then stop them.
  std::vector<CliLine> pending;
  auto linger_end = Clock::now() + limits.stream_linger;
  while (!disconnected) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(linger_end - Clock::now());
    if (left.count() <= 0) break;
    auto got = receiver.recv_for(left);
    if (got.status == RecvStatus::kValue) {
      for (CliLine& line : *got.value) pending.push_back(std::move(line));
    }
    if (got.status == RecvStatus::kDisconnected) disconnected = true;
  }
  if (!disconnected) readers.interrupt();
  readers.join();
  for (auto got = receiver.try_recv(); got.status == RecvStatus::kValue;
       got = receiver.try_recv()) {
    for (CliLine& line : *got.value) pending.push_back(std::move(line));
  }
  for (auto& line : pending) run.handle(std::move(line), cancelled);
  return run.outcome(cancelled, *exit_code);
}

JobOutcome execute_agent_job(platform::ProcessLauncher& launcher, const AgentJob& job,
                             const EmitFn& emit, const std::atomic<bool>& cancel,
                             const RunnerLimits& limits) {
  auto command = build_agent_command(job);
  if (!command) return failed(command.error().code, command.error().message);
  return run_agent_cli(launcher, *command, emit, cancel, limits);
}

void agent_job_thread_main(Sender<JobReport> reports, std::string job_id, AgentJob job,
                           std::shared_ptr<const std::atomic<bool>> cancel,
                           platform::ProcessLauncher& launcher, RunnerLimits limits) {
  JobOutcome outcome;
  try {
    EmitFn emit = [&](AgentEvent event) { reports.send(JobEvent{job_id, std::move(event)}); };
    outcome = execute_agent_job(launcher, job, emit, *cancel, limits);
  } catch (const std::exception& e) {
    outcome = failed("TOOL_FAILED", std::string("the job failed: ") + e.what());
  } catch (...) {
    outcome = failed("TOOL_FAILED", "the job failed");
  }
  reports.send(JobFinished{job_id, std::move(outcome)});
}

} // namespace lm::relay
