// The C library allocator's settings for the programs that answer page calls (the window and
// lm-invoke): both take requests of up to 8 MiB and answers several times that, one at a time.
#pragma once

#include <cstddef>

namespace lm::platform {

// A request or answer from this size up is large: the allocator's free memory is given back
// once such a request is done and no other waits (see give_back_free_memory).
inline constexpr std::size_t kLargeRequestBytes = std::size_t{1} << 20;

// Sets the allocator up for a long session of large requests; call once at start-up, before any
// thread is started. One heap for all threads: requests are answered one at a time, so the
// worker threads never contend for it, and with heaps of their own each worker kept the largest
// blocks it had freed (the 19 MiB of an identity key derivation), some 100 MB in all. Blocks up to
// 32 MiB come from that heap, not from fresh mappings (a fresh 8 MiB costs some 2,000 page
// faults, every request), and up to 64 MiB freed at its top are kept for the next large request
// while requests keep coming (give_back_free_memory returns them when they stop).
void use_large_request_allocator();

// Returns the heap's free memory to the system: the free top of the heap, and the free pages
// inside it. For the moment a large request is done and no other is waiting: the next large
// request pays its page faults again, but the process does not sit on tens of megabytes (nor
// keep them out of an address-space limit that later calls need).
void give_back_free_memory();

} // namespace lm::platform
