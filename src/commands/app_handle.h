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
};

} // namespace lm::app
