#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang configuration (build-fuzz/) and runs each for a
# bounded time (LM_FUZZ_SECONDS, 20 by default), LM_FUZZ_JOBS of them at a time (by default one per
# core). Fails when a target finds a crash; the crashing input is left in build-fuzz/ as crash-*
# and the target's log in build-fuzz/logs/. Warnings are errors, as in the main build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${LM_FUZZ_SECONDS:-20}
jobs=${LM_FUZZ_JOBS:-$(nproc)}
# Each target as <test folder>:<name>; the executable is tests/<folder>/lm_<name>_fuzz.
targets=(lm-core:http_reply lm-core:ws_frame lm-relay:relay_output)
targets+=(base:base64 base:json lm-core:url lm-path:path lm-relay:relay_message rdp:reply_rules)
targets+=(loamstead-pty-core:redact_gates)
# A sanitizer report is a finding: UBSan stops the run (as ASan does) and the target fails.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:abort_on_error=1:print_stacktrace=1"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLM_FUZZ=ON -DLM_BUILD_TESTS=ON -DLM_WITH_GTK=OFF -DLM_BUILD_BENCH=OFF -DLM_WERROR=ON >/dev/null
executables=()
for entry in "${targets[@]}"; do executables+=("lm_${entry#*:}_fuzz"); done
cmake --build build-fuzz -j"$jobs" --target "${executables[@]}"

# Runs one target, its output in build-fuzz/logs/<target>.log, shown when it ends.
fuzz_one() {
  local folder=$1 target=$2 corpus=build-fuzz/corpus/$2 log=build-fuzz/logs/$2.log
  local seeds=() status=0
  mkdir -p "$corpus" build-fuzz/logs
  case $target in
    http_reply) seeds=(tests/fixtures/net) ;;  # the raw replies of the unit tests
    relay_output) seeds=(tests/lm-relay/fuzz/corpus) ;;
    path) seeds=(tests/lm-path/fuzz/corpus) ;;
  esac
  (cd build-fuzz && ./tests/$folder/lm_${target}_fuzz -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "corpus/$target" "${seeds[@]/#/../}") >"$log" 2>&1 ||
    status=$?
  { echo "== fuzzed $target for ${seconds}s: $([[ $status == 0 ]] && echo ok || echo "FAILED ($status)")"
    if [[ $status == 0 ]]; then grep '^stat::' "$log" || true; else cat "$log"; fi; } >&2
  return "$status"
}

# The targets run side by side, one per core.
failed=0
for entry in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || failed=1; done
  fuzz_one "${entry%%:*}" "${entry#*:}" &
done
while (($(jobs -rp | wc -l) > 0)); do wait -n || failed=1; done
exit "$failed"
