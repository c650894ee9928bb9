#!/usr/bin/env bash
# Installs the dependencies, builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
./scripts/build.sh
echo '{"cmd":"get_env_config","args":{}}' | ./build/tools/lm-invoke
