#!/usr/bin/env bash
# Installs the packages from Debian that building and running the program need; with --test also
# those of the tests, benchmarks, fuzzers and package checks. Idempotent: does nothing when all
# are already installed. Run as root (or with sudo).
set -euo pipefail

# Building the program and running it (the web content's sandbox; run.sh's headless screenshot
# needs an X server and a session bus with a keyring of its own).
PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libexpected-dev libfmt-dev nlohmann-json3-dev
  libssl-dev libsodium-dev libargon2-dev libicu-dev libpcre2-dev libbrotli-dev
  libcurl4-openssl-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libtss2-dev
  bubblewrap xdg-dbus-proxy
  xvfb gnome-keyring dbus dbus-daemon
)
# The tests, benchmarks and fuzzers, and the checks of the Debian package.
TEST_PACKAGES=(
  git openssl curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev  # the simdjson figure of bench/json_bench
  swtpm swtpm-tools tpm2-tools
  xauth desktop-file-utils xdg-utils libglib2.0-bin
  openbox weston mutter libx11-dev  # the window tests' own desktops (X11 window manager, headless Wayland)
  python3 python3-websockets
  python3-dbus python3-gi gir1.2-gcr-3  # the scripted keyring prompter of the locked-keyring tests
  clang libclang-rt-14-dev clang-format-14
  file lintian appstream devscripts  # making and checking the package (devscripts: hardening-check)
)

case "${1:-}" in
  "") ;;
  --test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ $status == ii* ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "installing: ${missing[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
