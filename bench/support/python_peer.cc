// CPython's json.loads as the peer a JSON decoder is measured against.
#include "bench/support/python_peer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lm::bench {
namespace {

// The text in a file of its own under the temporary folder; empty when it could not be written.
std::string write_temporary(const std::string& text) {
  std::string path =
      (std::filesystem::temp_directory_path() / "lm-bench-json-XXXXXX.json").string();
  const int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return {};
  ::close(fd);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::remove(path.c_str());
    return {};
  }
  return path;
}

} // namespace

void time_python_json_loads(benchmark::State& state, const std::string& text, int runs) {
  const std::string path = write_temporary(text);
  if (path.empty()) return state.SkipWithError("could not write the text for the python3 peer");
  const std::string command =
      "python3 -c 'import json, sys, time\n"
      "text = open(sys.argv[1], encoding=\"utf-8\").read()\n"
      "best = None\n"
      "for _ in range(int(sys.argv[2])):\n"
      "    t = time.perf_counter(); json.loads(text); t = time.perf_counter() - t\n"
      "    best = t if best is None else min(best, t)\n"
      "print(best)' " +
      path + " " + std::to_string(runs);
  for (auto _ : state) {
    double seconds = -1;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
      ::pclose(p);
    }
    if (seconds <= 0) {
      state.SkipWithError("python3 json.loads peer did not run");
      break;
    }
    state.SetIterationTime(seconds);
  }
  std::remove(path.c_str());
}

} // namespace lm::bench
