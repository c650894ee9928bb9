#include "platform/linux/glib_log_sink.h"

#include <cstdio>

#include <glib.h>

namespace lm::platform {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char buf[5];
      (void)std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
}

GLogLevelFlags glib_level(log::Level level) {
  switch (level) {
  case log::Level::kError:
    // G_LOG_LEVEL_ERROR would abort the process; an error event is reported, not fatal.
    return G_LOG_LEVEL_CRITICAL;
  case log::Level::kWarn:
    return G_LOG_LEVEL_WARNING;
  case log::Level::kInfo:
    return G_LOG_LEVEL_INFO;
  case log::Level::kDebug:
  case log::Level::kTrace:
    return G_LOG_LEVEL_DEBUG;
  }
  return G_LOG_LEVEL_INFO;
}

const char* journal_priority(log::Level level) {
  switch (level) {
  case log::Level::kError:
    return "3";
  case log::Level::kWarn:
    return "4";
  case log::Level::kInfo:
    return "6";
  case log::Level::kDebug:
  case log::Level::kTrace:
    return "7";
  }
  return "6";
}

} // namespace

std::string format_log_message(const log::Event& event) {
  std::string out;
  append_escaped(out, event.target);
  out += ": ";
  append_escaped(out, event.field("message"));
  for (const auto& f : event.fields) {
    if (f.name == "message") continue;
    out += ", ";
    append_escaped(out, f.name);
    out += '=';
    append_escaped(out, f.value);
  }
  return out;
}

void GlibLogSink::record(const log::Event& event) {
  const GLogLevelFlags level = glib_level(event.level);
  // Skip the formatting of events the writer would drop anyway.
  if (g_log_writer_default_would_drop(level, kLogDomain)) return;
  const std::string message = format_log_message(event);
  const std::string target(event.target);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", kLogDomain, -1},
      {"PRIORITY", journal_priority(event.level), -1},
      {"MESSAGE", message.c_str(), -1},
      {"LM_TARGET", target.c_str(), -1},
  };
  g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

void install_glib_log_sink() {
  // Never destroyed: threads that outlive main() may still log while the process exits.
  static auto* sink = new GlibLogSink();
  // Standard output is a program's own (lm-invoke answers on it): informational and debug
  // events go to standard error as well.
  g_log_writer_default_set_use_stderr(TRUE);
  log::set_sink(sink);
}

} // namespace lm::platform
