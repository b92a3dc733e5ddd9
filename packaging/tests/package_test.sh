#!/usr/bin/env bash
# The Debian packages as a user gets them: made from BUILD_DIR by scripts/package, checked
# (contents, versions, stripped programs, lintian, desktop-file-validate, appstreamcli), installed
# with apt-get on this machine, then run from /usr/bin with an environment that knows nothing of
# the build: every program's --version and --help, every man page, a headless session, the tap
# and the demo against the installed simulators. The packages are removed at the end, so the test
# can run again. It installs packages, so it runs as root only (exit 77, skipped, otherwise).
#   packaging/tests/package_test.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:?usage: package_test.sh BUILD_DIR}"
[[ "$build" == /* ]] || build="$root/$build"

if ((EUID != 0)); then
  echo "package_test: skipped, it installs packages and needs root"
  exit 77
fi
packages=(quorvane quorvane-devkit)
for p in "${packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == *" installed" ]]; then
    # Never replace, then remove, what someone installed on purpose.
    echo "package_test: $p is installed on this machine already; this test installs and removes" \
         "it, so remove it first (apt-get purge ${packages[*]})" >&2
    exit 1
  fi
done

work=$(mktemp -d -t quorvane-package-test.XXXXXX)
pids=()
installed=0
cleanup() {
  # A negative id is a process group.
  for pid in "${pids[@]}"; do
    kill -- "$pid" 2>/dev/null || true
    wait "${pid#-}" 2>/dev/null || true
  done
  if ((installed)); then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" > "$work/purge.log" 2>&1 ||
      { cat "$work/purge.log" >&2; echo "package_test: could not remove ${packages[*]}" >&2; }
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
step() { echo "== $*"; }

# Waits up to SECONDS for FILE to have a line matching PATTERN.
wait_for() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -qE -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[[ -n "$version" ]] || { echo "package_test: no project version in $build/CMakeCache.txt" >&2; exit 1; }

step "build the packages"
"$root/scripts/package" "$build" "$work/packages"
viewer_deb="$work/packages/quorvane_${version}_${arch}.deb"
devkit_deb="$work/packages/quorvane-devkit_${version}_${arch}.deb"
for deb in "$viewer_deb" "$devkit_deb"; do
  [[ -f "$deb" ]] || { echo "package_test: $deb was not made" >&2; exit 1; }
done
ls -l "$viewer_deb" "$devkit_deb"

step "fields, contents, versions"
for deb in "$viewer_deb" "$devkit_deb"; do
  [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "$deb: Version is not $version"
  depends=$(dpkg-deb -f "$deb" Depends)
  # Computed by dpkg-shlibdeps: the C library is always among them, with its version.
  [[ "$depends" == *"libc6 (>= "* ]] || fail "$deb: Depends has no computed libc6: $depends"
done
[[ "$(dpkg-deb -f "$devkit_deb" Depends)" == *"quorvane (= $version)"* ]] ||
  fail "quorvane-devkit does not depend on quorvane of its own release"
# Package, then each path it must hold.
expected=(
  "quorvane ./usr/bin/quorvane-gui"
  "quorvane ./usr/bin/quorvane-headless"
  "quorvane ./usr/bin/quorvane-tap"
  "quorvane ./usr/share/applications/com.marlowick.quorvane.desktop"
  "quorvane ./usr/share/icons/hicolor/scalable/apps/com.marlowick.quorvane.svg"
  "quorvane ./usr/share/icons/hicolor/48x48/apps/com.marlowick.quorvane.png"
  "quorvane ./usr/share/icons/hicolor/128x128/apps/com.marlowick.quorvane.png"
  "quorvane ./usr/share/icons/hicolor/256x256/apps/com.marlowick.quorvane.png"
  "quorvane ./usr/share/metainfo/com.marlowick.quorvane.metainfo.xml"
  "quorvane ./usr/share/man/man1/quorvane-gui.1.gz"
  "quorvane ./usr/share/man/man1/quorvane-headless.1.gz"
  "quorvane ./usr/share/man/man1/quorvane-tap.1.gz"
  "quorvane ./usr/share/doc/quorvane/copyright"
  "quorvane ./usr/share/doc/quorvane/changelog.gz"
  "quorvane ./usr/share/doc/quorvane/guide.md"
  "quorvane ./usr/share/doc/quorvane/screenshots/ladder.png"
  "quorvane-devkit ./usr/bin/quorvane-relay-sim"
  "quorvane-devkit ./usr/bin/quorvane-gateway-sim"
  "quorvane-devkit ./usr/bin/quorvane-demo"
  "quorvane-devkit ./usr/share/man/man1/quorvane-relay-sim.1.gz"
  "quorvane-devkit ./usr/share/man/man1/quorvane-gateway-sim.1.gz"
  "quorvane-devkit ./usr/share/man/man1/quorvane-demo.1.gz"
  "quorvane-devkit ./usr/share/quorvane-devkit/demo.qvr"
  "quorvane-devkit ./usr/share/doc/quorvane-devkit/copyright"
  "quorvane-devkit ./usr/share/doc/quorvane-devkit/changelog.gz"
)
mkdir -p "$work/tree/quorvane" "$work/tree/quorvane-devkit"
dpkg-deb -x "$viewer_deb" "$work/tree/quorvane"
dpkg-deb -x "$devkit_deb" "$work/tree/quorvane-devkit"
for entry in "${expected[@]}"; do
  read -r package path <<< "$entry"
  [[ -e "$work/tree/$package/$path" ]] || fail "$package lacks $path"
done
# Every screenshot the metadata names is shipped, and the guide shows only shipped images.
metainfo="$work/tree/quorvane/usr/share/metainfo/com.marlowick.quorvane.metainfo.xml"
for shot in $(sed -n 's#.*<image[^>]*>.*/screenshots/\([^<]*\)</image>.*#\1#p' "$metainfo") \
            $(sed -n 's#.*](screenshots/\([^)]*\)).*#\1#p' "$root/docs/guide.md"); do
  [[ -f "$work/tree/quorvane/usr/share/doc/quorvane/screenshots/$shot" ]] ||
    fail "screenshot $shot is named but not shipped"
done
for size in 48 128 256; do
  png="$work/tree/quorvane/usr/share/icons/hicolor/${size}x${size}/apps/com.marlowick.quorvane.png"
  [[ "$(identify -format '%wx%h' "$png")" == "${size}x${size}" ]] || fail "$png is not ${size}x${size}"
done
for package in quorvane quorvane-devkit; do
  changelog="$work/tree/$package/usr/share/doc/$package/changelog.gz"
  [[ "$(gunzip -c "$changelog" | dpkg-parsechangelog -l - -S Version)" == "$version" ]] ||
    fail "$package: the changelog's latest entry is not $version"
  for program in "$work/tree/$package"/usr/bin/*; do
    # The build's debug symbols stay in the build tree.
    if [[ "$(head -c 4 "$program")" == $'\x7fELF' ]] && readelf -S "$program" | grep -q '\.debug_'; then
      fail "$program is not stripped"
    fi
  done
done

step "lintian"
# No error and no warning; informational tags are printed.
if ! lintian --fail-on error,warning --display-info "$viewer_deb" "$devkit_deb" \
     > "$work/lintian" 2>&1; then
  fail "lintian: errors or warnings"
fi
cat "$work/lintian"

step "desktop-file-validate and appstreamcli"
desktop-file-validate "$work/tree/quorvane/usr/share/applications/com.marlowick.quorvane.desktop" ||
  fail "desktop-file-validate"
# --no-net: the screenshots' addresses are the project site's, not reachable from a CI machine.
appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli validate"
appstreamcli validate-tree --no-net "$work/tree/quorvane" || fail "appstreamcli validate-tree"

step "install with apt-get"
installed=1
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
       "$viewer_deb" "$devkit_deb" > "$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "package_test: apt-get install failed" >&2
  exit 1
fi

# From here on only what the packages installed: a clean environment, away from the tree.
home="$work/home"
mkdir -p "$home"
cd "$home"
installed_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config"
  LANG=C.UTF-8 NO_COLOR=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus")
run_installed() { "${installed_env[@]}" "$@"; }

step "--version, --help and man pages of the installed programs"
# Program, then the build tree's program it must be.
programs=(
  "quorvane-gui quorvane-gui/quorvane-gui"
  "quorvane-headless tools/headless/quorvane-headless"
  "quorvane-tap tools/tap/quorvane-tap"
  "quorvane-relay-sim tools/relay_sim/quorvane-relay-sim"
  "quorvane-gateway-sim tools/gateway_sim/quorvane-gateway-sim"
  "quorvane-demo -"
)
for entry in "${programs[@]}"; do
  read -r program built <<< "$entry"
  [[ "$(command -v "$program")" == "/usr/bin/$program" ]] || fail "$program is not in /usr/bin"
  if ! text=$(run_installed "$program" --version 2>/dev/null); then
    fail "$program --version failed"
  elif [[ "$program" != quorvane-gui && "$text" != "$version ("*")" ]]; then
    # The desktop program's --version is its command line's own text, not the build's.
    fail "$program --version: '$text' is not the build's version $version"
  elif [[ "$built" != - && "$text" != "$("$build/$built" --version 2>/dev/null)" ]]; then
    fail "$program --version: '$text' differs from the build's program"
  fi
  if ! help=$(run_installed "$program" --help 2>/dev/null) || [[ "$help" != *"Exit status:"* ]]; then
    fail "$program --help does not say its exit status"
  fi
  if [[ -f "/usr/share/man/man1/$program.1.gz" ]]; then
    page=$(run_installed MANPAGER=cat MANWIDTH=100 man "$program" 2>&1) || fail "man $program: $page"
  elif grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
    # A machine whose dpkg leaves man pages out (a slim container): the page as packaged.
    echo "dpkg here installs no man pages; reading $program(1) from the package"
    page=$(run_installed MANPAGER=cat MANWIDTH=100 man -l \
      "$work/tree"/*/usr/share/man/man1/"$program.1.gz" 2>&1) || fail "man -l $program: $page"
  else
    fail "$program.1.gz was not installed"
    page=""
  fi
  upper=$(tr '[:lower:]' '[:upper:]' <<< "$program")
  [[ "$page" == *"$upper(1)"* && "$page" == *"Exit status:"* ]] ||
    fail "man $program does not show its page with its exit status"
done

step "a headless session against the installed relay simulator"
# --self-signed makes the certificate's folder itself.
"${installed_env[@]}" quorvane-relay-sim --bind 127.0.0.1 --ws-port 0 --quic-port 0 --rate 200 \
  --self-signed "$work/pki/new" > "$work/urls" 2> "$work/relay-sim.log" &
pids+=($!)
wait_for "$work/urls" '^quic://' 20 || { cat "$work/relay-sim.log" >&2; exit 1; }
ws_url=$(sed -n 1p "$work/urls")
quic_url=$(sed -n 2p "$work/urls")
mkfifo "$work/in"
"${installed_env[@]}" SSL_CERT_FILE="$work/pki/new/ca.pem" quorvane-headless --protocol quic \
  --remote "$ws_url" --quic-url "$quic_url" DEMO < "$work/in" > "$work/out" 2> "$work/headless.log" &
headless=$!
exec 3> "$work/in"
if wait_for "$work/out" '"event":"depth-update"' 30; then
  echo '{"id":1,"cmd":"get_state"}' >&3
  wait_for "$work/out" '^\{"id":1,' 10 || true
  echo '{"id":2,"cmd":"close_window"}' >&3
else
  fail "the headless session showed no depth"
fi
exec 3>&-
status=0
wait "$headless" || status=$?
((status == 0)) || fail "quorvane-headless ended with $status"
grep -q '^{"id":1,"ok":{"symbol":"DEMO","connected":true' "$work/out" ||
  fail "get_state did not answer a connected session on DEMO"
grep -q '"feed_link":{"state":"live"' "$work/out" || fail "the link was never live"
grep -q '^{"id":2,"ok":null}' "$work/out" || fail "close_window was not answered"
if ((failures)); then tail -n 20 "$work/headless.log" >&2; fi

step "quorvane-tap against the installed simulators"
run_installed SSL_CERT_FILE="$work/pki/new/ca.pem" quorvane-tap ws "$ws_url" DEMO --seconds 2 \
  > "$work/tap-ws" 2> "$work/tap-ws.log" || fail "quorvane-tap ws failed"
grep -q '"channel":"depth"' "$work/tap-ws" || fail "quorvane-tap ws printed no depth"
"${installed_env[@]}" quorvane-gateway-sim --port 0 > "$work/gateway" 2> "$work/gateway-sim.log" &
pids+=($!)
wait_for "$work/gateway" '^127\.0\.0\.1:' 20 || { cat "$work/gateway-sim.log" >&2; exit 1; }
run_installed quorvane-tap ibkr "$(sed -n 1p "$work/gateway")" DEMO --seconds 2 \
  > "$work/tap-ibkr" 2> "$work/tap-ibkr.log" || fail "quorvane-tap ibkr failed"
grep -q '"channel":"depth"' "$work/tap-ibkr" || fail "quorvane-tap ibkr printed no depth"

step "quorvane-demo in a virtual display"
# In a process group of its own, so that the display, the simulators and the window all end
# with it.
setsid "${installed_env[@]}" xvfb-run -a -s "-screen 0 1024x768x24" quorvane-demo \
  > "$work/demo.log" 2>&1 &
demo=$!
pids+=("-$demo")
if ! wait_for "$work/demo.log" 'L2 QUIC: authenticated and subscribed to DEMO' 40; then
  fail "the demo's viewer did not connect"
  tail -n 30 "$work/demo.log" >&2
fi
grep -qE '^== relay simulator: wss://127\.0\.0\.1:[0-9]+/api/ws/l2 and quic://127\.0\.0\.1:' \
  "$work/demo.log" ||
  fail "the demo did not start its relay simulator"

if ((failures)); then
  echo "package_test: $failures check(s) failed" >&2
  exit 1
fi
echo "package_test: the packages install, and their programs run from /usr/bin"
