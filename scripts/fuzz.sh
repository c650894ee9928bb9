#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang configuration (build-fuzz/) and runs each for a
# bounded time (LM_FUZZ_SECONDS, 20 by default). Fails when a target finds a crash; the crashing
# input is left in build-fuzz/ as crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${LM_FUZZ_SECONDS:-20}
jobs=${LM_FUZZ_JOBS:-4}
targets=(http_reply ws_frame)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLM_FUZZ=ON -DLM_WITH_GTK=OFF -DLM_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target lm_http_reply_fuzz lm_ws_frame_fuzz

for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  seeds=()
  if [[ $target == http_reply ]]; then
    seeds=(tests/fixtures/net)  # the raw replies of the unit tests
  fi
  echo "fuzzing $target for ${seconds}s" >&2
  (cd build-fuzz && ./tests/lm-core/lm_${target}_fuzz -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "corpus/$target" "${seeds[@]/#/../}")
done
