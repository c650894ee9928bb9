#include "lm-core/net/byte_stream.h"

namespace lm::core::net {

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

IoResult<void> read_exact(ByteStream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = stream.read(out);
    if (!got) {
      if (got.error().kind == IoErrorKind::kInterrupted) continue;
      return io_fail(std::move(got).error());
    }
    if (*got == 0) {
      return io_fail(IoError::make(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    out = out.subspan(*got);
  }
  return {};
}

}  // namespace lm::core::net
