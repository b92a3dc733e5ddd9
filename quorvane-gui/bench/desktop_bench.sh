#!/usr/bin/env bash
# The desktop program streaming from the relay simulator in a real (virtual) window: CPU time and
# resident memory of the program and of WebKit's helper processes it starts, measured after a
# warm-up, over the streaming period.
#   quorvane-gui/bench/desktop_bench.sh [BUILD_DIR] [SECONDS] [RATE]   (defaults: build 60 5000)
# The simulator sends one print in ten messages, as a live feed does; QUORVANE_BENCH_SIM_ARGS
# passes further simulator options (--no-trades for depth changes only). QUORVANE_BENCH_HEATMAP=1
# starts the window with the heatmap shown (its view.json seeded in the bench's own config folder).
# Run on a quiet machine; needs xvfb-run and the built quorvane-gui and quorvane-relay-sim.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-build}"
[[ "$build" == /* ]] || build="$root/$build"
seconds="${2:-60}"
rate="${3:-5000}"

if [[ -z "${QUORVANE_BENCH_INNER:-}" ]]; then
  export QUORVANE_BENCH_INNER=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$root/scripts/with-secret-service" \
    "$0" "$build" "$seconds" "$rate"
fi

dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/pki"
"$build/tools/relay_sim/quorvane-relay-sim" --ws-port 0 --self-signed "$dir/pki" \
  --rate "$rate" ${QUORVANE_BENCH_SIM_ARGS:-} > "$dir/urls" 2> "$dir/sim.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s "$dir/urls" ]] && break; sleep 0.1; done
ws_url=$(sed -n 1p "$dir/urls")

if [[ "${QUORVANE_BENCH_HEATMAP:-0}" == 1 ]]; then
  mkdir -p "$dir/config/quorvane-gui"
  printf '%s\n' '{"order_threshold":0,"print_threshold":0,"stale_after_ms":5000,"heatmap_visible":true,"heatmap_minutes":5}' \
    > "$dir/config/quorvane-gui/view.json"
  chmod 600 "$dir/config/quorvane-gui/view.json"
fi

SSL_CERT_FILE="$dir/pki/ca.pem" XDG_CONFIG_HOME="$dir/config" \
  "$build/quorvane-gui/quorvane-gui" --protocol ws --remote "$ws_url" DEMO > "$dir/gui.log" 2>&1 &
gui=$!
pids+=("$gui")

# The program and every process below it (WebKit's web and network processes).
tree() {
  local p=$1
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
ticks() { awk '{ s = substr($0, index($0, ")") + 2); split(s, f, " "); print f[12] + f[13] }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
name() { tr -d '\0' < "/proc/$1/comm" 2>/dev/null || echo "?"; }

sleep 5  # start-up, page load, connection
declare -A t0 r0
for p in $(tree "$gui"); do t0[$p]=$(ticks "$p"); r0[$p]=$(rss_kib "$p"); done
start=$(date +%s.%N)
# Resident memory of all processes every 5 s: a page that falls behind would show a growing
# backlog here.
samples=()
for ((i = 0; i < seconds / 5; i++)); do
  sleep 5
  sum=0
  for p in $(tree "$gui"); do sum=$((sum + $(rss_kib "$p"))); done
  samples+=("$((sum / 1024))")
done
sleep $((seconds % 5))
end=$(date +%s.%N)
hz=$(getconf CLK_TCK)
elapsed=$(echo "$end - $start" | bc -l)

printf '%-22s %8s %10s %10s\n' process "cpu %" "rss0 MiB" "rss1 MiB"
total_cpu=0 total_r0=0 total_r1=0
for p in $(tree "$gui"); do
  t1=$(ticks "$p"); r1=$(rss_kib "$p")
  cpu=$(echo "($t1 - ${t0[$p]:-0}) / $hz / $elapsed * 100" | bc -l)
  printf '%-22s %8.1f %10.1f %10.1f\n' "$(name "$p")" "$cpu" "$(echo "${r0[$p]:-0}/1024" | bc -l)" \
    "$(echo "$r1/1024" | bc -l)"
  total_cpu=$(echo "$total_cpu + $cpu" | bc -l)
  total_r0=$((total_r0 + ${r0[$p]:-0})); total_r1=$((total_r1 + r1))
done
printf '%-22s %8.1f %10.1f %10.1f\n' total "$total_cpu" "$(echo "$total_r0/1024" | bc -l)" \
  "$(echo "$total_r1/1024" | bc -l)"
echo "resident memory of all processes every 5 s (MiB): ${samples[*]}"
echo "streamed ${seconds} s at ${rate} messages/s (one in ten a print unless QUORVANE_BENCH_SIM_ARGS says --no-trades) into the window," \
  "heatmap $([[ "${QUORVANE_BENCH_HEATMAP:-0}" == 1 ]] && echo on || echo off)"
