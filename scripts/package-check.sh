#!/usr/bin/env bash
# Builds the Debian package from a built tree (build/ by default) and checks it as a user meets
# it, without installing it on this machine: lintian; its dependencies resolve against this
# system's archive (apt-get --simulate), and what it recommends (a Secret Service provider and
# xdg-utils) is there; unpacked into a throw-away root, the desktop entry, the
# metainfo and the hardening of the binaries; and, in a mount namespace of its own where the
# package's /usr lies over the system's, `xdg-open loamstead://...` with no desktop session
# variables hands the link to the running instance. Needs root or unprivileged user namespaces
# (for the mount namespace), and runs inside scripts/with-test-services.sh (display, session bus).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --in-namespace ]]; then
  root=$2 work=$3
  # The package's files over the system's /usr, writable in a layer of its own.
  mkdir -p "$work/upper" "$work/overlay-work"
  mount -t overlay overlay \
    -o "lowerdir=$root/usr:/usr,upperdir=$work/upper,workdir=$work/overlay-work" /usr
  # What the dpkg trigger of desktop-file-utils runs after the package is unpacked.
  update-desktop-database -q /usr/share/applications
  mkdir -p "$work/home"
  session=(env -i "HOME=$work/home" PATH=/usr/bin:/bin "DISPLAY=$DISPLAY"
    "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"
    NO_AT_BRIDGE=1)
  handler=$("${session[@]}" xdg-mime query default x-scheme-handler/loamstead)
  [[ $handler == org.loamstead.app.desktop ]] || {
    echo "xdg-mime names '$handler' as the handler of loamstead://" >&2; exit 1; }

  "${session[@]}" /usr/bin/loamstead >"$work/first.log" 2>&1 &
  first=$!
  trap 'kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true' EXIT
  owned=""
  for _ in $(seq 1 300); do
    owned=$("${session[@]}" gdbus call --session --dest org.freedesktop.DBus \
      --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
      org.loamstead.app 2>/dev/null || true)
    [[ $owned == "(true,)" ]] && break
    kill -0 "$first" 2>/dev/null || { cat "$work/first.log" >&2; echo "the program ended" >&2; exit 1; }
    sleep 0.1
  done
  [[ $owned == "(true,)" ]] || { cat "$work/first.log" >&2; echo "no running instance" >&2; exit 1; }

  # What the second launch hands the running instance over the session bus.
  "${session[@]}" dbus-monitor --session \
    "type='method_call',interface='org.gtk.Application',member='CommandLine'" \
    >"$work/monitor.log" 2>&1 &
  monitor=$!
  for _ in $(seq 1 100); do [[ -s $work/monitor.log ]] && break; sleep 0.05; done
  link="loamstead://nav/package-check?from=xdg-open"
  if ! timeout 60 "${session[@]}" xdg-open "$link" >"$work/open.log" 2>&1; then
    cat "$work/open.log" >&2; echo "xdg-open $link failed" >&2; exit 1
  fi
  sleep 0.5
  kill "$monitor" 2>/dev/null || true
  wait "$monitor" 2>/dev/null || true
  kill -0 "$first" 2>/dev/null || { cat "$work/first.log" >&2; echo "the running instance ended" >&2; exit 1; }
  grep -qF "$link" "$work/monitor.log" || {
    cat "$work/monitor.log" >&2; echo "the link did not reach the running instance" >&2; exit 1; }
  echo "xdg-open handed $link to the running instance"
  exit 0
fi

build=${1:-build}
started=$SECONDS
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$PWD/$build"/package/loamstead_*.deb)
deb=${debs[0]}
work=$(mktemp -d /tmp/lm-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== $deb"
lintian --allow-root --fail-on error,warning --info --tag-display-limit 0 "$deb"
apt-get install --simulate -q "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2; echo "the package's dependencies do not resolve" >&2; exit 1; }

# libcurl and the TPM stack are opened when first needed, not linked: the package names them.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for opened in libcurl4 libtss2-esys-3.0.2-0 libtss2-mu0 libtss2-rc0 libtss2-tctildr0; do
  grep -Eq "(^|, )$opened \\(>= [0-9.]+\\)" <<<"$depends" || {
    echo "the package does not depend on $opened, which the program opens at run time" >&2; exit 1; }
done

# What the package recommends, as apt installs it by default: a Secret Service (the keys and the
# identity are kept there) among alternatives as Debian's programs that keep secrets name them,
# and the URL opener's xdg-open. apt skips a recommended name it cannot find without a word, so
# every alternative must be a package of the archive, and the installed first choices must ship
# what the program uses (the D-Bus service of org.freedesktop.secrets; xdg-open).
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Recommends: $recommends"
provider="" opener=""
IFS=',' read -ra groups <<<"$recommends"
for group in "${groups[@]}"; do
  IFS='|' read -ra alternatives <<<"$group"
  for alternative in "${alternatives[@]}"; do
    name=$(awk '{print $1}' <<<"$alternative")
    candidate=$(apt-cache policy "$name" | awk '/Candidate:/ {print $2}')
    [[ -n $candidate && $candidate != "(none)" ]] || {
      echo "the recommended package $name is not in the archive" >&2; exit 1; }
    case $name in
      gnome-keyring) provider=$group ;;
      xdg-utils) opener=$group ;;
    esac
  done
done
[[ -n $provider ]] || { echo "the package recommends no Secret Service provider" >&2; exit 1; }
[[ -n $opener ]] || { echo "the package does not recommend xdg-utils" >&2; exit 1; }
if dpkg-query -W gnome-keyring >/dev/null 2>&1; then
  dpkg -L gnome-keyring | grep -q '/dbus-1/services/org.freedesktop.secrets.service$' || {
    echo "gnome-keyring ships no D-Bus service for org.freedesktop.secrets" >&2; exit 1; }
fi
if dpkg-query -W xdg-utils >/dev/null 2>&1; then
  dpkg -L xdg-utils | grep -q '^/usr/bin/xdg-open$' || {
    echo "xdg-utils ships no xdg-open" >&2; exit 1; }
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/org.loamstead.app.desktop"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/org.loamstead.app.metainfo.xml"
# Control-flow protection is left out: Debian 12's start files carry none, so no program there
# can have it.
hardening-check --nocfprotection "$root/usr/bin/loamstead" "$root/usr/bin/lm-invoke"
for exe in loamstead lm-invoke; do
  [[ $("$root/usr/bin/$exe" --version) == "$exe "* ]] || { echo "$exe --version failed" >&2; exit 1; }
done

ns=(unshare -m --propagation private)
if [[ $(id -u) -ne 0 ]]; then ns=(unshare -r -m --propagation private); fi
"${ns[@]}" "$PWD/scripts/package-check.sh" --in-namespace "$root" "$work"
echo "package checks passed in $((SECONDS - started)) s"
