#!/usr/bin/env bash
# Installs the dependencies, builds, starts the test services and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
jobs=$(nproc)
./scripts/with-test-services.sh \
  ctest --test-dir build --output-on-failure --no-tests=error -j"$jobs" --timeout 600
