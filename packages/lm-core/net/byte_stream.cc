#include "lm-core/net/byte_stream.h"

#include <algorithm>

namespace lm::core::net {

IoResult<std::size_t> ByteStream::read(std::span<std::uint8_t> out) {
  if (unread_start_ == unread_.size() || out.empty()) return read_some(out);
  const std::size_t n = std::min(out.size(), unread_.size() - unread_start_);
  std::copy_n(unread_.begin() + static_cast<std::ptrdiff_t>(unread_start_), n, out.begin());
  unread_start_ += n;
  if (unread_start_ == unread_.size()) {
    unread_.clear();
    unread_.shrink_to_fit();
    unread_start_ = 0;
  }
  return n;
}

void ByteStream::unread(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::vector<std::uint8_t> front(bytes.begin(), bytes.end());
  front.insert(front.end(), unread_.begin() + static_cast<std::ptrdiff_t>(unread_start_),
               unread_.end());
  unread_ = std::move(front);
  unread_start_ = 0;
}

IoResult<void> write_all(ByteStream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto written = stream.write(data);
    if (!written) {
      if (written.error().kind == IoErrorKind::kInterrupted) continue;
      return io_fail(std::move(written).error());
    }
    if (*written == 0) {
      return io_fail(IoError::make(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    data = data.subspan(*written);
  }
  return {};
}

} // namespace lm::core::net
