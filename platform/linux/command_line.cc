#include "platform/linux/command_line.h"

#include <cstring>

namespace lm::platform {

void erase_command_line_arguments(int argc, char** argv) {
  if (argv == nullptr) return;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    // The bytes themselves: the kernel shows the argument area as it is now, whatever argv's
    // pointers say. Zeros keep the area's last byte a terminator, so nothing past it is shown.
    explicit_bzero(argv[i], std::strlen(argv[i]));
  }
}

} // namespace lm::platform
