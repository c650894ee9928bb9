// A private user session for tests that start the program: a throw-away HOME with its XDG
// folders and a session bus of its own (no activatable services), so a test's instances,
// window-state files and bus names meet nothing of other tests or of the user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace lm::test {

class SessionSandbox {
public:
  SessionSandbox();
  ~SessionSandbox();
  SessionSandbox(const SessionSandbox&) = delete;
  SessionSandbox& operator=(const SessionSandbox&) = delete;

  // Whether the bus is up.
  bool ready() const { return bus_pid_ > 0 && !bus_address_.empty(); }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_home() const { return dir_.path() / "home/.config"; }
  std::filesystem::path data_home() const { return dir_.path() / "home/.local/share"; }
  const std::string& bus_address() const { return bus_address_; }

  // "NAME=value" entries for a child process (HOME, XDG folders, the bus).
  std::vector<std::string> env() const;
  // Puts the same variables into this process's environment (before anything reads them).
  void apply_to_this_process() const;

private:
  TempDir dir_;
  pid_t bus_pid_ = -1;
  std::string bus_address_;
};

} // namespace lm::test
