#!/usr/bin/env bash
# Installs the AI command-line tools the relay's tests run (Claude Code, Codex, Gemini CLI) at the
# versions pinned in tests/agent_clis/package-lock.json into DEST (default build/agent-clis), from
# the npm registry with the lock file's integrity hashes. Does nothing when DEST already holds
# exactly that lock file's install. Usage: scripts/install-agent-clis.sh [DEST]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="$root/tests/agent_clis"
dest="${1:-$root/build/agent-clis}"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "install-agent-clis: $tool is not installed (Node.js 20 or later is needed)" >&2
    exit 1
  fi
done
major=$(node -p 'process.versions.node.split(".")[0]')
if ((major < 20)); then
  echo "install-agent-clis: Node.js $(node --version) is too old; Gemini CLI needs 20 or later" >&2
  exit 1
fi

stamp="$dest/.installed-lock.sha256"
want=$(sha256sum "$src/package.json" "$src/package-lock.json" | sha256sum | cut -d' ' -f1)
installed() {
  [[ -f $stamp && $(cat "$stamp") == "$want" ]] || return 1
  local bin
  for bin in claude codex gemini; do
    [[ -x $dest/node_modules/.bin/$bin ]] || return 1
  done
}
if installed; then
  exit 0
fi

mkdir -p "$dest"
# One install at a time per folder, so parallel test runs never share a half-written tree.
exec 9>"$dest/.install.lock"
flock 9
if installed; then
  exit 0
fi
rm -f "$stamp"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
began=$(date +%s)
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
echo "install-agent-clis: installed into $dest in $(($(date +%s) - began)) s" >&2
echo "$want" >"$stamp"
