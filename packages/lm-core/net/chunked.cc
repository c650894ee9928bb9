#include "lm-core/net/chunked.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "base/unicode.h"

namespace lm::core::net {
namespace {

// The size text before any ";" extension, trimmed, as hexadecimal of at most 64 bits with one
// optional leading "+".
std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  std::string_view text = unicode::trim_white_space(line.substr(0, line.find(';')));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = ascii::hex_value(c);
    if (digit < 0) return std::nullopt;
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

} // namespace

CoreResult<ChunkedDecoder::State> ChunkedDecoder::feed(std::string_view input, std::string& out,
                                                       std::string_view target) {
  std::size_t pos = 0;
  while (pos < input.size() && phase_ != Phase::kDone) {
    switch (phase_) {
    case Phase::kSizeLine: {
      // A size line ends at CR LF; a bare LF stays part of it.
      const std::size_t nl = input.find('\n', pos);
      const std::size_t end = nl == std::string_view::npos ? input.size() : nl + 1;
      line_.append(input.substr(pos, end - pos));
      pos = end;
      if (line_.size() < 2 || line_.back() != '\n' || line_[line_.size() - 2] != '\r') break;
      const std::string_view size_line(line_.data(), line_.size() - 2);
      if (!unicode::is_valid_utf8(size_line)) {
        return core_fail(CoreError::invalid_response(target, "non-utf8 chunk size"));
      }
      const auto size = parse_chunk_size(size_line);
      if (!size) return core_fail(CoreError::invalid_response(target, "bad chunk size"));
      line_.clear();
      remaining_ = *size;
      phase_ = remaining_ == 0 ? Phase::kDone : Phase::kData;
      break;
    }
    case Phase::kData: {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - pos));
      out.append(input.substr(pos, take));
      pos += take;
      remaining_ -= take;
      if (remaining_ == 0) phase_ = Phase::kDataEnd;
      break;
    }
    case Phase::kDataEnd:
      data_end_.push_back(input[pos++]);
      if (data_end_.size() == 2) {
        if (data_end_ != "\r\n") {
          return core_fail(CoreError::invalid_response(target, "missing CRLF after chunk"));
        }
        data_end_.clear();
        phase_ = Phase::kSizeLine;
      }
      break;
    case Phase::kDone:
      break;
    }
  }
  return phase_ == Phase::kDone ? State::kDone : State::kNeedMore;
}

std::string_view ChunkedDecoder::truncation_message() const {
  switch (phase_) {
  case Phase::kData:
    return "chunk longer than buffer";
  case Phase::kDataEnd:
    return "missing CRLF after chunk";
  default:
    return "truncated chunk size";
  }
}

CoreResult<std::string> decode_chunked(std::string_view raw, std::string_view target) {
  ChunkedDecoder decoder;
  std::string out;
  auto state = decoder.feed(raw, out, target);
  LM_TRY(state);
  if (*state != ChunkedDecoder::State::kDone) {
    return core_fail(
        CoreError::invalid_response(target, std::string(decoder.truncation_message())));
  }
  return out;
}

} // namespace lm::core::net
