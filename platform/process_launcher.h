// Child processes with piped standard streams: start a program with an argument list (never
// through a shell), read its output, stop its whole process group, wait with a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.h"

namespace lm::platform {

// One readable pipe end of a child. Thread rule: read() on one thread at a time; interrupt() from
// any thread.
class PipeReader {
public:
  virtual ~PipeReader() = default;
  // Reads up to out.size() bytes: the count, 0 at the end of the stream or once interrupted, or
  // the read error (kIo).
  [[nodiscard]] virtual Result<std::size_t> read(std::span<char> out) = 0;
  // Makes a blocked read and every later one return 0, although the writer may still hold its end.
  virtual void interrupt() = 0;
};

enum class StopSignal { kTerminate, kKill };

// A started child. It leads its own process group, so signals reach what it started too.
// Thread rule: one owning thread; the pipe readers it hands out are read on other threads;
// signal_group and note_descendants from any thread while the child object lives.
class ChildProcess {
public:
  // Closes the pipe ends still held. A child still running is killed with its group; the child is
  // then reaped.
  virtual ~ChildProcess() = default;
  virtual std::shared_ptr<PipeReader> stdout_reader() = 0;
  virtual std::shared_ptr<PipeReader> stderr_reader() = 0;
  // Closes the write end of the child's standard input: the child reads end-of-input.
  virtual void close_stdin() = 0;
  // Writes `data` to the child's standard input in the background, then closes it; call it at
  // most once, instead of close_stdin. A child that closes its end or ends stops the write (no
  // SIGPIPE reaches this process); so does this object going away. Fails (kUnavailable) when the
  // background writer cannot be started; the child's input is then closed.
  [[nodiscard]] virtual Result<void> send_stdin(std::string data) = 0;
  // Waits at most `timeout` (zero: only looks) for the child to end. Its exit value once it has
  // ended, nullopt while it runs, or the wait's error. A death by signal N gives 128 + N.
  [[nodiscard]] virtual Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout) = 0;
  // Sends the signal to the child's process group, and to the processes below the child that left
  // the group (each with its own group when it leads one) and were seen by this call or an
  // earlier note_descendants, orphaned since or not; a group already gone is not an error.
  [[nodiscard]] virtual Result<void> signal_group(StopSignal signal) = 0;
  // Looks for processes below the child that have left its group (a program's background task
  // in a session of its own), so that signal_group still finds them once their parent is gone.
  virtual void note_descendants() {}
};

struct SpawnRequest {
  std::string program;                    // a path (with "/"), or a bare name searched on PATH
  std::vector<std::string> args;          // without the program name
  std::optional<std::string> working_dir; // must be an existing absolute directory
};

enum class SpawnFailure { kNotFound, kOther };

struct SpawnError {
  SpawnFailure kind = SpawnFailure::kOther;
  std::string message; // the operating system's text
};

// A file only this user can read (mode 0600, in a folder of its own with mode 0700), for handing a
// child a text that must not show in its command line. Removed, with its folder, when it goes.
class PrivateFile {
public:
  virtual ~PrivateFile() = default;
  virtual const std::string& path() const = 0;
};

// Thread rule: any thread.
class ProcessLauncher {
public:
  virtual ~ProcessLauncher() = default;
  // Starts the program with three new pipes for its standard streams and the inherited
  // environment. kNotFound: the program search found nothing (or the system reported the file
  // missing); kOther: everything else, a working directory that is not an existing absolute
  // directory included.
  [[nodiscard]] virtual tl::expected<std::unique_ptr<ChildProcess>, SpawnError>
  spawn(const SpawnRequest& request) = 0;
  // Writes `text` to a new private file named `name` (one path component) in the user's runtime
  // folder ($XDG_RUNTIME_DIR, else $TMPDIR, else /tmp). kOther with the system's text on failure.
  [[nodiscard]] virtual tl::expected<std::unique_ptr<PrivateFile>, SpawnError>
  make_private_file(std::string_view name, std::string_view text) = 0;
};

} // namespace lm::platform
