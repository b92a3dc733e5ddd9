#!/usr/bin/env bash
# The real-window end-to-end test of quorvane-gui: a virtual X display, a throw-away Secret
# Service, then node's test runner over this folder. The test itself gives the program a fresh
# HOME and XDG folders and starts the relay simulator and WebKitWebDriver.
#   quorvane-gui/tests/e2e/run.sh [BUILD_DIR]   (default: build, relative to the repository root)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
build="${1:-build}"
[[ "$build" == /* ]] || build="$root/$build"

export QUORVANE_GUI="$build/quorvane-gui/quorvane-gui"
export QUORVANE_RELAY_SIM="$build/tools/relay_sim/quorvane-relay-sim"
export QUORVANE_ARTEFACTS="$build/artefacts"

for f in "$QUORVANE_GUI" "$QUORVANE_RELAY_SIM"; do
  if [[ ! -x "$f" ]]; then
    echo "run.sh: $f is missing or not executable; build it first" >&2
    exit 1
  fi
done
mkdir -p "$QUORVANE_ARTEFACTS"

cd "$root"
# with-secret-service and xvfb-run both pass the environment through to node.
exec xvfb-run -a -s "-screen 0 1024x768x24" \
  scripts/with-secret-service node --test quorvane-gui/tests/e2e/
