// What a command reaches through the shell: managed states, the async run time, the file and
// key queues, the platform and the deployment environment the program speaks for.
#pragma once

#include <string_view>

#include "base/task_pool.h"
#include "platform/platform.h"
#include "src/core/state_map.h"

namespace lm::app {

struct AppHandle {
  StateMap& states;
  TaskPool& pool;
  platform::Platform& platform;
  // The file commands (the paired folder's and the file-system plugin's), one at a time in the
  // order they came, on the pool.
  SerialQueue& files;
  // The device factor's commands (the keyring, the TPM), one at a time in the order they came,
  // on the pool: an unlock prompt the user takes a minute over, or a TPM's slow key creation,
  // never holds the window's thread or the file commands.
  SerialQueue& keys;
  // The deployment environment's name ("production", "local", ...; an unknown name means
  // production), handed in at start-up. A text that lives as long as the program.
  std::string_view environment;
};

} // namespace lm::app
