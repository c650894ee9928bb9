// The loopback HTTP server of the shell tests (loopback_http.py) as a child process.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace lm::test {

// Starts the server over `folder` into `server` and waits up to 10 s for the port it prints
// first. The origin "http://127.0.0.1:<port>", or empty when it did not start or print.
inline std::string start_loopback_http(std::unique_ptr<Child>& server,
                                       const std::filesystem::path& folder) {
  server = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/python3", LM_SOURCE_DIR "/tests/shell/loopback_http.py", folder.string()});
  if (!server->started()) return {};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server->lines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (server->lines().empty()) return {};
  return "http://127.0.0.1:" + server->lines()[0];
}

} // namespace lm::test
