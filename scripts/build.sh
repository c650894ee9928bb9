#!/usr/bin/env bash
# Configures and builds the default (RelWithDebInfo) tree in build/. Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset default "$@" >/dev/null
cmake --build build -j"$jobs"
