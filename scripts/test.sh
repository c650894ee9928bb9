#!/usr/bin/env bash
# Installs the dependencies, builds, checks the C++ formatting, runs clang-tidy over the program
# units changed since the last whole-tree check, starts the test services and runs every test,
# checks the Debian package, runs the fuzz targets for a bounded time, then builds and runs the
# suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh --test
LM_PRESET=ci ./scripts/build.sh -DLM_BUILD_TESTS=ON -DLM_BUILD_BENCH=ON  # warnings are errors here
./scripts/format-check.sh
./scripts/tidy.sh build
jobs=$(nproc)
./scripts/with-test-services.sh \
  ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600
./scripts/with-test-services.sh ./scripts/package-check.sh build
LM_FUZZ_SECONDS=${LM_FUZZ_SECONDS:-20} LM_FUZZ_JOBS="$jobs" ./scripts/fuzz.sh
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (the asan presets:
# build-asan/, -O1 with the test cases at -O0, warnings as errors; the test preset sets the
# sanitizers' options and suppressions). The real AI tools are the ones the first run installed
# in build/.
cmake --preset asan -DLM_AGENT_CLIS_DIR="$PWD/build/agent-clis" >/dev/null
cmake --build --preset asan -j"$jobs"
./scripts/with-test-services.sh ctest --preset asan -j"$jobs" --timeout 900
