#!/usr/bin/env bash
# Start-up and idle memory of the real program against a bare WebKitGTK
# window showing the same page. Start-up is the time from exec to the first
# answer to one of the page's commands (the page's `state` at start; a
# preloaded shim reports it) against the bare window's first call. Prints the
# median of several rounds and the two ratios.
#
# usage: bench/shell/run_startup_bench.sh [build folder] [rounds]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build="${1:-$source_dir/build/dev}"
rounds="${2:-5}"
program="$build/quillet"
shim="$build/bench/libbench_first_answer_shim.so"
bare="$build/bench/bench_bare_window"
page="$source_dir/ui/index.html"

for f in "$program" "$shim" "$bare"; do
  [ -e "$f" ] || { echo "missing $f (build quillet, bench_first_answer_shim and bench_bare_window)" >&2; exit 1; }
done
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build" "$rounds"
fi

descendants() {
  local pid
  for pid in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$pid"
    descendants "$pid"
  done
}

# Proportional set size of a process and all its descendants, in KiB.
tree_pss() {
  local total=0 pid kb
  for pid in "$1" $(descendants "$1"); do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# One start: prints "<ms to the first call> <idle PSS KiB>".
measure() {
  local root out pid bus start first line
  root="$(mktemp -d)"
  mkdir -p "$root/home" "$root/runtime" && chmod 700 "$root/runtime"
  bus=$(HOME="$root/home" dbus-daemon --session --fork --nopidfile --print-pid=1 --address="unix:path=$root/runtime/bus")
  out="$root/out"
  # The program idles with its tools in place, as after its first day.
  mkdir -p "$root/data/PelkinHarbex/tools"
  printf '#!/bin/sh\necho 2023.03.04\n' > "$root/data/PelkinHarbex/tools/yt-dlp"
  cp "$root/data/PelkinHarbex/tools/yt-dlp" "$root/data/PelkinHarbex/tools/ffmpeg"
  chmod 755 "$root/data/PelkinHarbex/tools/"*
  start=$(date +%s%N)
  env HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
      XDG_RUNTIME_DIR="$root/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$root/runtime/bus" \
      "$@" > "$out" 2>/dev/null &
  pid=$!
  first=""
  for _ in $(seq 1 300); do
    line=$(grep -m1 '^FIRST_CALL ' "$out" 2>/dev/null || true)
    if [ -n "$line" ]; then first=${line#FIRST_CALL }; break; fi
    sleep 0.05
  done
  # Idle: let the page settle before the memory is read.
  sleep 3
  local pss
  pss=$(tree_pss "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  kill "$bus" 2>/dev/null || true
  # The web processes end a moment after their UI process.
  sleep 0.5
  rm -rf "$root" 2>/dev/null || true
  if [ -z "$first" ]; then echo "NA $pss"; return; fi
  echo "$(( (first - start) / 1000000 )) $pss"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR==0) print "NA"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

bare_ms=(); bare_kb=(); shell_ms=(); shell_kb=()
for round in $(seq 1 "$rounds"); do
  read -r ms kb < <(measure "$bare" "$page"); bare_ms+=("$ms"); bare_kb+=("$kb")
  read -r ms kb < <(measure env LD_PRELOAD="$shim" "$program"); shell_ms+=("$ms"); shell_kb+=("$kb")
  echo "round $round: bare ${bare_ms[-1]} ms ${bare_kb[-1]} KiB, program ${shell_ms[-1]} ms ${shell_kb[-1]} KiB" >&2
done

bm=$(printf '%s\n' "${bare_ms[@]}" | grep -v NA | median)
sm=$(printf '%s\n' "${shell_ms[@]}" | grep -v NA | median)
bk=$(printf '%s\n' "${bare_kb[@]}" | median)
sk=$(printf '%s\n' "${shell_kb[@]}" | median)
echo "exec to the first command (median of $rounds): bare $bm ms, program $sm ms, ratio $(awk -v a="$sm" -v b="$bm" 'BEGIN {printf "%.2f", a/b}')"
echo "idle PSS of the process tree (median): bare $((bk / 1024)) MiB, program $((sk / 1024)) MiB, ratio $(awk -v a="$sk" -v b="$bk" 'BEGIN {printf "%.2f", a/b}')"
