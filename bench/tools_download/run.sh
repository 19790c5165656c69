#!/usr/bin/env bash
# Builds and runs the tool download benchmark and prints the throughput of
# the tools manager's download against `curl -o` of the same file in the
# same run (target: at least 1.0), once with the target on disk and once on
# a tmpfs, with the processor time of each per GiB.
# Usage: bench/tools_download/run.sh [build folder]
#   QUILLET_BENCH_MIB sets the size (default 500); QUILLET_BENCH_DISK and
#   QUILLET_BENCH_TMPFS the two folders (default: $TMPDIR or /tmp, /dev/shm).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_tools_download >/dev/null
disk="${QUILLET_BENCH_DISK:-${TMPDIR:-/tmp}}"
tmpfs="${QUILLET_BENCH_TMPFS:-/dev/shm}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
for place in disk tmpfs; do
  folder="${!place}"
  echo "== $place: $folder ($(stat -f -c %T "$folder"))"
  TMPDIR="$folder" "$build/bench/bench_tools_download" --benchmark_enable_random_interleaving=true \
    --benchmark_out="$out/$place.json" --benchmark_out_format=json
done
python3 "$root/bench/support/summary.py" "tool download" BM_ToolDownload "$out/disk.json" "$out/tmpfs.json"
