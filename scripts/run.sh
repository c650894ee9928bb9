#!/usr/bin/env bash
# Installs what building and running the program needs, builds the program (only it) and starts
# it. Without a display (neither DISPLAY nor WAYLAND_DISPLAY set) it runs the program under Xvfb
# for a few seconds, saves a screenshot of its window and prints where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
# Only the program is built. A fresh build folder is configured without the tests and benchmarks
# (scripts/test.sh turns them on); an existing one keeps its settings.
config=()
if [[ ! -f build/CMakeCache.txt ]]; then config=(-DLM_BUILD_TESTS=OFF -DLM_BUILD_BENCH=OFF); fi
cmake --preset "${LM_PRESET:-default}" "${config[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target loamstead
exe="$PWD/build/app/loamstead"

# Nothing is registered in the user's folders: loamstead:// links reach the program once it is
# installed (see README.md). Earlier versions of this script wrote a desktop entry for this build
# tree there, which would hide the installed one; such an entry is removed, and said so.
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
stale="$apps/org.loamstead.app.desktop"
if [[ -f $stale ]] && grep -qxF "Exec=\"$exe\" %u" "$stale"; then
  rm -f "$stale"
  if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" || true; fi
  echo "removed $stale (an entry for this build tree written by an earlier run.sh)"
fi

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$exe" "$@"
fi

shot="$PWD/build/artifacts/loamstead-window.png"
mkdir -p "$(dirname "$shot")"
rm -f "$shot" "$shot.txt"
tmp=$(mktemp -d /tmp/lm-run.XXXXXX)
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

exec 5>"$tmp/display"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do [[ -s "$tmp/display" ]] && break; sleep 0.05; done
[[ -s "$tmp/display" ]] || { echo "Xvfb did not start (see $tmp/xvfb.log)" >&2; exit 1; }

# Without a desktop session there is no Secret Service either: give the program a private session
# bus with an unlocked keyring of its own (in a throw-away data folder), so the page shows the
# device factor working instead of "the Secret Service has no default keyring".
mkdir -p "$tmp/data" "$tmp/run"
chmod 700 "$tmp/run"
cat >"$tmp/session.sh" <<'EOS'
#!/usr/bin/env bash
set -eu
printf '%s' "$LM_RUN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
unset LM_RUN_KEYRING_PASSWORD
exec "$@"
EOS
chmod +x "$tmp/session.sh"

echo "No display here: running Loamstead under Xvfb for a few seconds to take a screenshot..."
DISPLAY=":$(cat "$tmp/display")" NO_AT_BRIDGE=1 LOAMSTEAD_SCREENSHOT="$shot" \
  XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" \
  LM_RUN_KEYRING_PASSWORD="$(head -c 18 /dev/urandom | base64)" \
  timeout 60 dbus-run-session -- "$tmp/session.sh" "$exe" "$@" >"$tmp/run.log" 2>&1 || {
    echo "the program failed:" >&2
    cat "$tmp/run.log" >&2
    exit 1
  }
echo "Screenshot of the window: $shot"
echo "What the page shows:"
sed 's/^/  /' "$shot.txt"
