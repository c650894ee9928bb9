// Structured log events (target, level, named fields). No collector is installed by default;
// an embedding program or a test installs a sink.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lm::log {

enum class Level { kError, kWarn, kInfo, kDebug, kTrace };

std::string_view level_name(Level level); // "ERROR", "WARN", ...

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  std::string target; // module path, e.g. "loamstead_app_lib::agent_relay"
  Level level = Level::kInfo;
  std::vector<Field> fields; // "message" first by convention

  // The value of a field, or empty when absent.
  std::string_view field(std::string_view name) const;
};

// Receives every event. Thread rule: record() may be called from any thread at once.
class Sink {
public:
  virtual ~Sink() = default;
  virtual void record(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr removes it). The caller keeps the sink alive while it
// is installed. Safe to call from any thread.
void set_sink(Sink* sink);

// Whether a sink is installed (lets callers skip building costly fields).
bool enabled();

// Sends one event to the installed sink; does nothing without a sink.
void emit(std::string_view target, Level level, std::initializer_list<Field> fields);

inline void warn(std::string_view target, std::initializer_list<Field> fields) {
  emit(target, Level::kWarn, fields);
}
inline void info(std::string_view target, std::initializer_list<Field> fields) {
  emit(target, Level::kInfo, fields);
}
inline void error(std::string_view target, std::initializer_list<Field> fields) {
  emit(target, Level::kError, fields);
}
inline void debug(std::string_view target, std::initializer_list<Field> fields) {
  emit(target, Level::kDebug, fields);
}

} // namespace lm::log
