#include "base/shared_library.h"

namespace lm {

tl::expected<void*, std::string> open_shared_library(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  const char* why = ::dlerror();
  return tl::unexpected(std::string(why != nullptr ? why : soname));
}

} // namespace lm
