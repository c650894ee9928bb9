// The deployment environment name compiled into this executable ("production" unless the build
// says otherwise). Read only by the executables' mains, which hand it to start-up; each of them
// links exactly one definition (lm::build_env or lm::build_env_local).
#pragma once

#include <string_view>

namespace lm::app {
std::string_view build_environment_name();
} // namespace lm::app
