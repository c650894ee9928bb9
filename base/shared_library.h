// Shared libraries opened at run time, for what most sessions use late or never: a library the
// program links is mapped and relocated before main, and lengthens every symbol lookup of the
// libraries loaded after it.
#pragma once

#include <dlfcn.h>

#include <string>

#include <tl/expected.hpp>

namespace lm {

// Opens `soname` for the rest of the process (never closed: what it hands out may be in use until
// the end), or the loader's words for why it could not.
[[nodiscard]] tl::expected<void*, std::string> open_shared_library(const char* soname);

// Points `slot` at the function `name` of `handle` (of symbol version `version` when one is
// given); false, and `slot` left as it was, when the library has no such function.
template <typename Function>
[[nodiscard]] bool bind_function(void* handle, const char* name, Function& slot,
                                 const char* version = nullptr) {
  void* symbol = version != nullptr ? ::dlvsym(handle, name, version) : ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

} // namespace lm
