// The process's own command line, as /proc/<pid>/cmdline shows it to every local user.
#pragma once

namespace lm::platform {

// Overwrites every argument after the program path in place, in the memory the kernel reads
// /proc/<pid>/cmdline from (the strings `argv` points to as main received them), so a link
// handed on the command line, a sign-in callback with its code, does not stay readable there for
// the life of the process. The program path is kept. Call it once the arguments are copied.
void erase_command_line_arguments(int argc, char** argv);

} // namespace lm::platform
