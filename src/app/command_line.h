// The command-line manners of the programs: --help, --version and a clear refusal of anything
// else that looks like an option, decided before any display, bus or platform service is opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lm::app {

struct ProgramOptions {
  std::string_view name;       // the name in messages: "loamstead", "lm-invoke"
  std::string_view help;       // the whole --help text, ending with a line break
  bool takes_operands = false; // whether arguments that are not options are accepted
  // Operands that the launch hands on (loamstead's route links): with one of them on the command
  // line, an option the program does not know is skipped, with a line on stderr, rather than
  // refusing the whole launch and losing the link. Null: every unknown option is refused.
  bool (*hands_on)(std::string_view operand) = nullptr;
};

enum class CommandLineAction { kRun, kHelp, kVersion, kUsageError };

struct CommandLineOutcome {
  CommandLineAction action = CommandLineAction::kRun;
  // What to print: help or version on stdout, the usage error on stderr; to run, one line on
  // stderr for each option skipped.
  std::string text;
  int exit_status = 0; // 0 for help and version, 2 for a usage error
};

// Reads `args` (program path first). "-h"/"--help" and "-V"/"--version" win wherever they stand
// before "--"; any other argument that begins with "-" (other than "-" itself) is a usage error
// unless an operand is one the program hands on (then it is skipped, ProgramOptions::hands_on),
// and so is an operand where the program takes none. After "--" every argument is an operand.
CommandLineOutcome read_command_line(const ProgramOptions& program,
                                     const std::vector<std::string>& args);

// Prints the outcome's text where it belongs; true when the program should go on and run.
bool report_command_line(const CommandLineOutcome& outcome);

// The --help texts of the two programs.
std::string_view loamstead_help();
std::string_view lm_invoke_help();

} // namespace lm::app
