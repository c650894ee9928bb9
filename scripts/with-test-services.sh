#!/usr/bin/env bash
# Runs a command with the services the tests meet: an X server (Xvfb), a private session bus with
# an unlocked Secret Service (gnome-keyring) and a TPM 2.0 simulator (swtpm), in a throw-away HOME.
# Exports DISPLAY, DBUS_SESSION_BUS_ADDRESS and LM_TEST_TPM_TCTI for the command.
set -euo pipefail

CI_TMP=$(mktemp -d /tmp/lm-test-env.XXXXXX)
export HOME="$CI_TMP/home" XDG_RUNTIME_DIR="$CI_TMP/run"
export XDG_DATA_HOME="$CI_TMP/home/.local/share" XDG_CONFIG_HOME="$CI_TMP/home/.config"
export XDG_CACHE_HOME="$CI_TMP/home/.cache"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 TSS2_LOG=all+none

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$CI_TMP"
}
trap cleanup EXIT

# X server on the first free display; -displayfd reports the number once it is ready.
exec 5>"$CI_TMP/display"
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset >"$CI_TMP/xvfb.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 1 200); do [[ -s "$CI_TMP/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(cat "$CI_TMP/display")"

# Private session bus, exported before anything GTK/GIO runs (so nothing autolaunches a bus).
dbus-daemon --session --fork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" \
  --print-pid=6 6>"$CI_TMP/dbus.pid"
PIDS+=("$(cat "$CI_TMP/dbus.pid")")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"

# Secret Service: a login keyring created and unlocked with a test password.
printf '%s' 'lm-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# TPM 2.0 simulator; the swtpm TCTI wants the control port right after the server port.
mkdir -p "$CI_TMP/tpm"
for port in $(seq 23210 2 23290); do
  if swtpm socket --tpm2 --tpmstate dir="$CI_TMP/tpm" \
      --server type=tcp,port=$port,bindaddr=127.0.0.1 --ctrl type=tcp,port=$((port + 1)),bindaddr=127.0.0.1 \
      --flags not-need-init,startup-clear --daemon --pid file="$CI_TMP/swtpm.pid" \
      --log file="$CI_TMP/swtpm.log" 2>/dev/null; then
    PIDS+=("$(cat "$CI_TMP/swtpm.pid")")
    export LM_TEST_TPM_TCTI="swtpm:host=127.0.0.1,port=$port"
    break
  fi
done

"$@"
