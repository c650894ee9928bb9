#!/usr/bin/env bash
# Configures and builds the tree in build/ with the preset LM_PRESET ("default": RelWithDebInfo;
# "ci": the same with warnings as errors). Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset "${LM_PRESET:-default}" "$@" >/dev/null
cmake --build build -j"$jobs"
