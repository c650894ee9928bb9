// One page call of a command: name, arguments, calling window and a responder answered once.
#pragma once

#include <functional>
#include <string>

#include "base/json/json.h"

namespace lm::app {

struct AppHandle;

// What the page's pending call receives: a success value or an error value, as JSON text.
struct CommandReply {
  bool ok = false;
  std::string json;
};

// A one-shot channel back to the page. Move-only; answered at most once (later answers are
// ignored); a responder dropped unanswered answers an internal error so no call hangs.
// Thread rule: may be answered from any thread; the sink must marshal to the page's thread.
class Responder {
 public:
  using Sink = std::function<void(CommandReply)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Success with a JSON text value.
  void resolve(std::string json_text) { answer({true, std::move(json_text)}); }
  // Failure with a JSON text value (an error object or a JSON string).
  void reject(std::string json_text) { answer({false, std::move(json_text)}); }
  // Failure with plain text, sent as a JSON string.
  void reject_text(std::string_view message) { reject(json::quote(message)); }

  bool answered() const { return !sink_; }

 private:
  void answer(CommandReply reply);
  Sink sink_;
};

struct Invocation {
  std::string command;
  json::Value args;          // the page's argument value (normally an object)
  std::string window_label;  // the calling window ("main", "hoist-…"; empty for headless)
  Responder responder;
};

}  // namespace lm::app
