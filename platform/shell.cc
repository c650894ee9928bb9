#include "platform/shell.h"

#include "base/json/json.h"

namespace lm::platform {

PageReply& PageReply::operator=(PageReply&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(false, json::quote("command dropped without an answer"));
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

PageReply::~PageReply() {
  if (sink_) answer(false, json::quote("command dropped without an answer"));
}

void PageReply::answer(bool ok, std::string json_text) {
  if (!sink_) return;
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(ok, std::move(json_text));
}

std::string command_not_found_message(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace lm::platform
