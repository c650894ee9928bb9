// Chunked transfer coding: an incremental decoder that says when the last chunk has arrived (so
// the reader stops there instead of waiting for the peer to close) and a whole-buffer decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lm-core/net/core_error.h"

namespace lm::core::net {

class ChunkedDecoder {
public:
  enum class State { kNeedMore, kDone };

  // Consumes `input` (the bytes after those consumed so far), appending chunk data to `out`.
  // kDone once the zero-size chunk's size line is read; what follows it (trailers) is ignored.
  // Errors: InvalidResponse with `target` and "non-utf8 chunk size", "bad chunk size" or
  // "missing CRLF after chunk". Sizes are compared with the bytes at hand, never added to an
  // offset, so a size of 2^64-1 fails cleanly.
  [[nodiscard]] CoreResult<State> feed(std::string_view input, std::string& out,
                                       std::string_view target);

  // After the input ended: the message for a body cut short ("truncated chunk size" inside a
  // size line or before the last chunk, "chunk longer than buffer" inside a chunk's data).
  std::string_view truncation_message() const;

private:
  enum class Phase { kSizeLine, kData, kDataEnd, kDone };
  Phase phase_ = Phase::kSizeLine;
  std::string line_;            // the size line so far
  std::uint64_t remaining_ = 0; // data bytes left in the current chunk
  std::string data_end_;        // the CR LF after the data so far
};

// Decodes a whole chunked body held in memory; errors as above with the truncation messages.
[[nodiscard]] CoreResult<std::string> decode_chunked(std::string_view raw, std::string_view target);

} // namespace lm::core::net
