#include "src/commands/invocation.h"

namespace lm::app {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) answer({false, json::quote("command dropped without an answer")});
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) answer({false, json::quote("command dropped without an answer")});
}

void Responder::answer(CommandReply reply) {
  if (!sink_) return;
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(reply));
}

}  // namespace lm::app
