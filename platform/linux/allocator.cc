#include "platform/linux/allocator.h"

#include <malloc.h>

namespace lm::platform {

void use_large_request_allocator() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void give_back_free_memory() {
  (void)::malloc_trim(0);
}

} // namespace lm::platform
