#include "platform/shell.h"

#include "platform/page_errors.h"

namespace lm::platform {

PageReply& PageReply::operator=(PageReply&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(false, text_error(kDroppedReplyText));
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

PageReply::~PageReply() {
  if (sink_) answer(false, text_error(kDroppedReplyText));
}

void PageReply::reject_text(std::string_view message) {
  reject(text_error(message));
}

void PageReply::answer(bool ok, std::string json_text) {
  if (!sink_) return;
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(ok, std::move(json_text));
}

} // namespace lm::platform
