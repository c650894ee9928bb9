// The deployment environment name compiled into this executable ("production" unless the build
// says otherwise). Each executable links exactly one definition.
#pragma once

#include <string_view>

namespace lm::app {
std::string_view build_environment_name();
} // namespace lm::app
