// The programs' collector of the structured log events: each event goes to GLib's structured
// logging under the domain "loamstead", whose default writer puts warnings and errors on
// standard error (or into the journal when standard error is connected to it) and shows
// informational and debug events only when G_MESSAGES_DEBUG names the domain (or "all").
#pragma once

#include <string>

#include "base/log.h"

namespace lm::platform {

inline constexpr const char* kLogDomain = "loamstead";

class GlibLogSink final : public log::Sink {
public:
  void record(const log::Event& event) override;
};

// The message text of an event: "<target>: <message>", then ", <name>=<value>" for every other
// field, control characters written as \xNN so that no peer text can forge a line or reach the
// terminal as a control sequence.
std::string format_log_message(const log::Event& event);

// Installs one process-wide GlibLogSink (the programs call it once, first thing).
void install_glib_log_sink();

} // namespace lm::platform
