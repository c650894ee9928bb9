// CPython's json.loads as the peer a JSON decoder is measured against: the same text parsed by
// CPython's C parser in a python3 process, timed inside that process.
#pragma once

#include <string>

#include <benchmark/benchmark.h>

namespace lm::bench {

// Writes `text` to a temporary file, then runs python3 once per iteration: it reads the file and
// times `runs` json.loads of it, and the iteration's manual time is the lowest of them (the
// process start and the read are not counted). Register the benchmark with UseManualTime().
// Skips the benchmark with an error when the file cannot be written or python3 prints no time.
// The file is removed before returning.
void time_python_json_loads(benchmark::State& state, const std::string& text, int runs);

} // namespace lm::bench
