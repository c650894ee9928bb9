// The scripted REST server (api_server.py) as a child process on a free loopback port, driven
// over its control paths.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace lm::test {

class ApiServerProcess {
public:
  ApiServerProcess(); // fails the test when the server does not come up
  ~ApiServerProcess();
  ApiServerProcess(const ApiServerProcess&) = delete;
  ApiServerProcess& operator=(const ApiServerProcess&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Appends replies (a JSON array text of reply specs).
  void script(std::string_view replies_json);
  // The recorded requests.
  json::Value requests();

private:
  std::string control(std::string_view method, std::string_view path, std::string_view body);
  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace lm::test
