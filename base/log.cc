#include "base/log.h"

#include <atomic>

namespace lm::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
} // namespace

std::string_view level_name(Level level) {
  switch (level) {
  case Level::kError:
    return "ERROR";
  case Level::kWarn:
    return "WARN";
  case Level::kInfo:
    return "INFO";
  case Level::kDebug:
    return "DEBUG";
  case Level::kTrace:
    return "TRACE";
  }
  return "INFO";
}

std::string_view Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return {};
}

void set_sink(Sink* sink) {
  g_sink.store(sink, std::memory_order_release);
}

bool enabled() {
  return g_sink.load(std::memory_order_acquire) != nullptr;
}

void emit(std::string_view target, Level level, std::initializer_list<Field> fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return;
  Event event{std::string(target), level, std::vector<Field>(fields)};
  sink->record(event);
}

} // namespace lm::log
