#include "tests/rdp/api_server_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <curl/curl.h>
#include <gtest/gtest.h>

extern char** environ;

namespace lm::test {
namespace {
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
} // namespace

ApiServerProcess::ApiServerProcess() {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string script = std::string(LM_RDP_TEST_DIR) + "/api_server.py";
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port", "0", nullptr};
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  FILE* out = ::fdopen(fds[0], "r");
  char line[64] = {};
  if (pid_ < 0 || out == nullptr || std::fgets(line, sizeof line, out) == nullptr ||
      std::sscanf(line, "PORT %d", &port_) != 1) {
    ADD_FAILURE() << "the test API server did not start";
  }
  if (out != nullptr) std::fclose(out);
}

ApiServerProcess::~ApiServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ApiServerProcess::control(std::string_view method, std::string_view path,
                                      std::string_view body) {
  CURL* c = curl_easy_init();
  std::string url = base_url() + std::string(path);
  std::string payload(body);
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  return out;
}

void ApiServerProcess::script(std::string_view replies_json) {
  control("POST", "/__script", replies_json);
}

json::Value ApiServerProcess::requests() {
  auto parsed = json::parse_strict(control("GET", "/__requests", ""));
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? *parsed : json::Value::array();
}

} // namespace lm::test
