// Lines of a byte stream, read from a descriptor in large blocks: a request of several megabytes
// costs a few reads and one search for its newline, not one call per byte.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace lm::tools {

class LineReader {
public:
  enum class Status {
    kLine,     // `line` holds the next line, without its newline
    kTooLong,  // the line was longer than the cap; it was read to its end and dropped
    kNoMemory, // the line could not be held (memory exhausted); read to its end and dropped
    kEnd,      // end of input (or a read error): no more lines
  };

  // Reads `fd` (not owned) in blocks of `block_bytes`; a line longer than `max_line_bytes` is
  // never held. The last line counts without a newline after it.
  LineReader(int fd, std::size_t max_line_bytes, std::size_t block_bytes = kDefaultBlockBytes);

  // The next line into `line` (cleared first). Blocks until a whole line or the end has come.
  Status next(std::string& line);

  // Whether more input is here within `timeout_ms` (0: already): bytes read and not yet handed
  // out, or bytes (or the end) waiting on the descriptor. Waits at most that long.
  bool input_within(int timeout_ms) const;

  static constexpr std::size_t kDefaultBlockBytes = std::size_t{1} << 20;

private:
  // Reads the next block; false at the end of input.
  bool fill();

  int fd_;
  std::size_t max_line_bytes_;
  std::size_t block_bytes_;
  std::unique_ptr<char[]> block_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

} // namespace lm::tools
