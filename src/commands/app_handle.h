// What a command reaches through the shell: managed states, the async run time and the platform.
#pragma once

#include "base/task_pool.h"
#include "platform/platform.h"
#include "src/commands/state_map.h"

namespace lm::app {

struct AppHandle {
  StateMap& states;
  TaskPool& pool;
  platform::Platform& platform;
  // The file commands (the paired folder's and the file-system plugin's), one at a time in the
  // order they came, on the pool.
  SerialQueue& files;
};

} // namespace lm::app
