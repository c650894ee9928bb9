// Fuzzes the WebSocket frame reader: frames of any shape, read in pieces chosen by the input with
// read time-outs between them, under small frame and message caps; and the header encoder
// against the decoder.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/unicode.h"
#include "lm-core/net/websocket.h"
#include "tests/support/scripted_stream.h"

using namespace lm::core::net;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t max_read = data[0] % 13 + 1;
  const std::size_t time_out_every = data[1] % 7; // 0: no time-outs
  const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  // Header round trip on the first bytes taken as an opcode and a length.
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(8, input.size()); ++i) {
    length = (length << 8) | static_cast<std::uint8_t>(input[i]);
  }
  std::array<std::uint8_t, ws::kMaxHeaderBytes> header{};
  const std::size_t n = ws::encode_frame_header(data[2] & 0x0F, length, {1, 2, 3, 4}, header);
  auto decoded = ws::decode_frame_header({header.data(), n});
  check(decoded && decoded->length == length && decoded->header_bytes == n && decoded->masked &&
        decoded->fin && decoded->opcode == (data[2] & 0x0F));

  auto script = std::make_shared<lm::test::Script>();
  for (std::size_t pos = 0, step = 0; pos < input.size(); pos += max_read, ++step) {
    script->send(input.substr(pos, max_read));
    if (time_out_every != 0 && step % time_out_every == 0) script->send_time_out();
  }
  WebSocket socket(std::make_unique<lm::test::ScriptedStream>(script), 1024, 2048);
  for (int i = 0; i < 64; ++i) {
    auto message = socket.read_message();
    if (!message) {
      const IoError* io = message.error().io_error();
      if (io != nullptr && io->kind == IoErrorKind::kWouldBlock) continue;
      break;
    }
    if (auto* text = std::get_if<WsMessage::Text>(&message->value)) {
      check(text->text.size() <= 2048 && lm::unicode::is_valid_utf8(text->text));
    } else if (auto* binary = std::get_if<WsMessage::Binary>(&message->value)) {
      check(binary->bytes.size() <= 2048);
    }
  }
  return 0;
}
