// get_env_config: the endpoints of the build's deployment environment for the page.
#pragma once

#include <string_view>

#include "base/json/json.h"

namespace lm::app {

// The five-member object (keys in byte order) for the given environment name. Never fails.
json::Generic env_config(std::string_view environment_name);

} // namespace lm::app
