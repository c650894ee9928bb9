#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Idempotent: does nothing when
# all packages are already installed. Run as root (or with sudo).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libexpected-dev libfmt-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev  # the simdjson figure of bench/json_bench
  libssl-dev openssl libsodium-dev libargon2-dev libicu-dev libpcre2-dev libbrotli-dev
  libcurl4-openssl-dev curl
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libtss2-dev
  swtpm swtpm-tools tpm2-tools
  bubblewrap xdg-dbus-proxy
  xvfb xauth gnome-keyring dbus dbus-daemon desktop-file-utils xdg-utils libglib2.0-bin
  openbox weston mutter libx11-dev  # the window tests' own desktops (X11 window manager, headless Wayland)
  python3 python3-websockets
  clang libclang-rt-14-dev
)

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
