#include "src/build_env/build_env.h"

#ifndef LM_BUILD_ENVIRONMENT
#error "LM_BUILD_ENVIRONMENT must name the build's deployment environment"
#endif

namespace lm::app {
std::string_view build_environment_name() {
  return LM_BUILD_ENVIRONMENT;
}
} // namespace lm::app
