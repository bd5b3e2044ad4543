#!/usr/bin/env bash
# CPU use and resident memory of the running program with its window hidden
# and the page polling the core, on a desktop of its own (Xvfb, session bus,
# tray watcher). Counts the program and its web-view processes together.
#   bench/desktop_cpu.sh [build folder] [seconds, default 60]
# Goal: below 1 % of one core over the measured time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--measure" ]; then
  program=$2
  seconds=$3
  data=$(mktemp -d)
  trap 'rm -rf "$data"' EXIT
  CORVANE_DESKTOP_HOME=$data "$program" --hidden >"$data.log" 2>&1 &
  pid=$!
  /usr/bin/python3 "$CORVANE_TRAY_TOOL" wait-item 60 >/dev/null
  sleep 10  # let the web view finish loading before measuring

  tree() {  # the program and all its descendants
    local p=$1
    echo "$p"
    for child in $(ps -o pid= --ppid "$p"); do tree "$child"; done
  }
  ticks() {  # user + system clock ticks of the given processes
    local total=0
    for p in "$@"; do
      [ -r "/proc/$p/stat" ] || continue
      # The fields after the command name, which may hold blanks.
      read -r -a fields <<<"$(sed 's/^.*) //' "/proc/$p/stat")"
      total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
  }
  rss_kib() {
    local total=0
    for p in "$@"; do
      kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
      total=$((total + ${kib:-0}))
    done
    echo "$total"
  }

  mapfile -t pids < <(tree "$pid")
  start_ticks=$(ticks "${pids[@]}")
  start_ns=$(date +%s%N)
  sleep "$seconds"
  end_ticks=$(ticks "${pids[@]}")
  end_ns=$(date +%s%N)
  main_rss=$(rss_kib "$pid")
  all_rss=$(rss_kib "${pids[@]}")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$data.log"

  hz=$(getconf CLK_TCK)
  awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" -v ns=$((end_ns - start_ns)) \
      -v n=${#pids[@]} -v main="$main_rss" -v all="$all_rss" 'BEGIN {
    cpu = 100 * (t / hz) / (ns / 1e9)
    printf "processes measured: %d (the program and its web-view helpers)\n", n
    printf "cpu: %.2f %% of one core over %.0f s (goal < 1 %%): %s\n", cpu, ns / 1e9, cpu < 1 ? "met" : "NOT met"
    printf "resident memory: %.1f MiB the program, %.1f MiB with its helpers\n", main / 1024, all / 1024
  }'
  exit 0
fi

build=${1:-$root/build}
seconds=${2:-60}
exec bash "$root/tests/wrappers/desktop_session.sh" bash "$root/bench/desktop_cpu.sh" --measure \
  "$(cd "$build" && pwd)/corvane" "$seconds"
