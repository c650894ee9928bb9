#include "tools/lm-invoke/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace lm::tools {

namespace {

// The read block: the size asked for or, when memory is short at start-up, a smaller one (the
// lines come through all the same, in more reads).
std::unique_ptr<char[]> read_block(std::size_t& bytes) {
  constexpr std::size_t kSmallest = 4096;
  while (bytes > kSmallest) {
    if (char* block = new (std::nothrow) char[bytes]) return std::unique_ptr<char[]>(block);
    bytes = bytes / 16 < kSmallest ? kSmallest : bytes / 16;
  }
  return std::make_unique<char[]>(bytes);
}

} // namespace

LineReader::LineReader(int fd, std::size_t max_line_bytes, std::size_t block_bytes)
    : fd_(fd), max_line_bytes_(max_line_bytes), block_bytes_(block_bytes == 0 ? 1 : block_bytes),
      block_(read_block(block_bytes_)) {
  // A pipe passes at most its buffer per wake-up (64 KiB by default): a larger one lets a long
  // request through in fewer, larger reads. Not a pipe, or a lower system limit: left as it is.
  (void)::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(block_bytes_));
}

bool LineReader::fill() {
  begin_ = end_ = 0;
  while (!ended_) {
    const ssize_t n = ::read(fd_, block_.get(), block_bytes_);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    ended_ = true; // end of input, or a read error: no more lines either way
  }
  return false;
}

bool LineReader::input_within(int timeout_ms) const {
  if (begin_ < end_) return true;
  if (ended_) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  return n != 0; // input, the end, or an error that the next read reports
}

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  Status status = Status::kLine;
  bool seen_any = false;
  for (;;) {
    if (begin_ == end_ && !fill()) return seen_any ? status : Status::kEnd;
    seen_any = true;
    const char* start = block_.get() + begin_;
    const std::size_t avail = end_ - begin_;
    const void* newline = std::memchr(start, '\n', avail);
    const std::size_t take =
        newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - start)
                           : avail;
    if (status == Status::kLine) {
      if (take > max_line_bytes_ - line.size()) {
        // Only up to the cap is ever held: the rest of the line is skipped unread.
        status = Status::kTooLong;
        line.clear();
      } else {
        try {
          line.append(start, take);
        } catch (const std::bad_alloc&) {
          status = Status::kNoMemory;
          std::string().swap(line);
        }
      }
    }
    begin_ += take;
    if (newline != nullptr) {
      ++begin_;
      return status;
    }
  }
}

} // namespace lm::tools
