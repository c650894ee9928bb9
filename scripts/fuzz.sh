#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cc) with clang in build-fuzz/ and runs each for a
# bounded time (LM_FUZZ_SECONDS, default 20). Seeds come from fuzz/corpus/<target>/ when present.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${LM_FUZZ_SECONDS:-20}
jobs=${LM_FUZZ_JOBS:-4}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLM_FUZZ=ON -DLM_BUILD_TESTS=OFF -DLM_BUILD_BENCH=OFF -DLM_WITH_GTK=OFF >/dev/null
status=0
for src in fuzz/*_fuzz.cc; do
  name=$(basename "$src" .cc)
  cmake --build build-fuzz -j"$jobs" --target "$name"
  work=$(mktemp -d)
  seeds=()
  if [[ -d fuzz/corpus/$name ]]; then seeds=("fuzz/corpus/$name"); fi
  echo "== $name (${seconds}s)"
  if ! "build-fuzz/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work" "${seeds[@]}"; then
    echo "$name failed; reproducer in $work" >&2
    status=1
    continue
  fi
  rm -rf "$work"
done
exit $status
