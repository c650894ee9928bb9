// Fake tools for the runner and session tests: small shell scripts written to a temporary folder
// and named through LOAMSTEAD_AGENT_*_BIN.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lm-relay/job_runner.h"
#include "tests/support/test_support.h"

namespace lm::relay::testing {

inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

// "completed summary=..." or "failed CODE: message".
inline std::string dump(const JobOutcome& outcome) {
  if (auto* f = std::get_if<JobFailed>(&outcome)) return "failed " + f->code + ": " + f->message;
  const auto& c = std::get<JobCompleted>(outcome);
  return c.summary ? "completed summary=" + *c.summary : "completed";
}

inline std::string dump(const AgentEvent& event) {
  return json::write(agent_event_json(event));
}

// Whether the process is gone (no longer listed, or a zombie waiting to be reaped).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return true;
  auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

inline pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

} // namespace lm::relay::testing
