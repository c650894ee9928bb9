// get_env_config: the endpoints of the build's deployment environment for the page.
#pragma once

#include <string>
#include <string_view>

namespace lm::app {

// The five-member object as JSON text, keys in byte order, for the given environment name.
// Never fails.
std::string env_config(std::string_view environment_name);

} // namespace lm::app
