#include "src/app/command_line.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "src/app/app_definition.h"

namespace lm::app {

namespace {

CommandLineOutcome usage_error(const ProgramOptions& program, std::string_view what) {
  return {CommandLineAction::kUsageError,
          fmt::format("{}: {}\nTry '{} --help' for more information.\n", program.name, what,
                      program.name),
          2};
}

} // namespace

CommandLineOutcome read_command_line(const ProgramOptions& program,
                                     const std::vector<std::string>& args) {
  // A usage error is kept until the end so that --help or --version anywhere still wins, and
  // so that a link to hand on, anywhere, can still turn unknown options into skipped ones.
  std::string first_error;
  std::vector<std::string> unknown; // as they are named in messages
  bool hands_on = false;
  bool operand_refused = false;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool is_option = !options_ended && arg.size() > 1 && arg[0] == '-';
    if (is_option) {
      if (arg == "--") {
        options_ended = true;
        continue;
      }
      if (arg == "-h" || arg == "--help")
        return {CommandLineAction::kHelp, std::string(program.help), 0};
      if (arg == "-V" || arg == "--version")
        return {CommandLineAction::kVersion, fmt::format("{} {}\n", program.name, kAppVersion), 0};
      // Only the option's name is echoed: what follows "=" may be anything.
      std::string_view name = arg;
      if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
      unknown.push_back(arg.compare(0, 2, "--") == 0
                            ? fmt::format("unrecognized option '{}'", name)
                            : fmt::format("invalid option -- '{}'", arg.substr(1, 1)));
      if (first_error.empty()) first_error = unknown.back();
      continue;
    }
    if (program.hands_on != nullptr && program.hands_on(arg)) hands_on = true;
    if (!program.takes_operands) {
      operand_refused = true;
      if (first_error.empty())
        first_error = "takes no arguments (requests are read from standard input)";
    }
  }
  if (first_error.empty()) return {};
  if (operand_refused || !hands_on) return usage_error(program, first_error);
  CommandLineOutcome run;
  for (const std::string& what : unknown) {
    run.text += fmt::format("{}: ignoring {}\n", program.name, what);
  }
  return run;
}

bool report_command_line(const CommandLineOutcome& outcome) {
  switch (outcome.action) {
  case CommandLineAction::kRun:
    if (!outcome.text.empty()) {
      (void)std::fputs(outcome.text.c_str(), stderr);
      (void)std::fflush(stderr);
    }
    return true;
  case CommandLineAction::kHelp:
  case CommandLineAction::kVersion:
    (void)std::fputs(outcome.text.c_str(), stdout);
    (void)std::fflush(stdout);
    return false;
  case CommandLineAction::kUsageError:
    (void)std::fputs(outcome.text.c_str(), stderr);
    (void)std::fflush(stderr);
    return false;
  }
  return false;
}

std::string_view loamstead_help() {
  return R"(Usage: loamstead [OPTION]... [LINK]...
Shows the Loamstead web interface in a window of its own.

A LINK of the form loamstead://ROUTE (ROUTE beginning with nav, rdp, open or
auth-callback) is handed to the page; when Loamstead is already running, the
links go to the running window instead and this launch ends. Other options
are refused, unless a LINK is given: then they are skipped, with a note.

  -h, --help     show this help and exit
  -V, --version  show the version and exit
  --             take every later argument as a LINK, even one beginning with -

Environment:
  LOAMSTEAD_AGENT_CLAUDE_BIN, LOAMSTEAD_AGENT_CODEX_BIN, LOAMSTEAD_AGENT_GEMINI_BIN
                 the local AI tool programs (otherwise looked up on PATH)
  G_MESSAGES_DEBUG=loamstead
                 also show informational and debug log events on standard error
  DISPLAY, WAYLAND_DISPLAY
                 the display to open the window on

Exit status: 0 when the window was closed or the links were handed over,
2 for a wrong command line, 101 when start-up failed.
)";
}

std::string_view lm_invoke_help() {
  return R"(Usage: lm-invoke [OPTION]
Runs Loamstead's commands without a window: reads one JSON request per line
from standard input, {"cmd": NAME, "args": {...}}, and writes one answer line
per request to standard output, {"ok": RESULT} or {"err": ERROR}. State (the
paired folder, a running relay) is kept from line to line until input ends.

  -h, --help     show this help and exit
  -V, --version  show the version and exit

Example:
  echo '{"cmd":"get_env_config","args":{}}' | lm-invoke

Environment:
  G_MESSAGES_DEBUG=loamstead
                 also show informational and debug log events on standard error

Exit status: 0 at the end of input, 2 for a wrong command line.
)";
}

} // namespace lm::app
