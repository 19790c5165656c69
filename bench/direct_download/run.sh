#!/usr/bin/env bash
# Builds and runs the Channels video download benchmark: the throughput of
# download_direct against `curl -o` of the same file in the same run
# (target: at least 1.0), once with the target on disk and once on a tmpfs,
# with the processor time of each per GiB; and the peak resident memory at a
# quarter of the size and at the full size, which must not grow with it.
# Usage: bench/direct_download/run.sh [build folder]
#   QUILLET_BENCH_MIB sets the size (default 1024); QUILLET_BENCH_DISK and
#   QUILLET_BENCH_TMPFS the two folders (default: $TMPDIR or /tmp, /dev/shm).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_direct_download >/dev/null
size="${QUILLET_BENCH_MIB:-1024}"
small=$((size / 4))
disk="${QUILLET_BENCH_DISK:-${TMPDIR:-/tmp}}"
tmpfs="${QUILLET_BENCH_TMPFS:-/dev/shm}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
TMPDIR="$disk" QUILLET_BENCH_MIB=$small "$build/bench/bench_direct_download" --benchmark_filter=BM_DirectDownload \
  --benchmark_out="$out/small.json" --benchmark_out_format=json >/dev/null
for place in disk tmpfs; do
  folder="${!place}"
  echo "== $place: $folder ($(stat -f -c %T "$folder"))"
  TMPDIR="$folder" QUILLET_BENCH_MIB=$size "$build/bench/bench_direct_download" \
    --benchmark_enable_random_interleaving=true --benchmark_out="$out/$place.json" --benchmark_out_format=json
done
python3 "$root/bench/support/summary.py" "direct download" BM_DirectDownload "$out/disk.json" "$out/tmpfs.json"
python3 - "$out/disk.json" "$out/small.json" "$size" "$small" <<'PY'
import json, sys
def peak(path):
    runs = json.load(open(path))["benchmarks"]
    return max(r["peak_rss_mib"] for r in runs if r["run_name"].startswith("BM_DirectDownload"))
print(f"peak RSS: {peak(sys.argv[2]):.1f} MiB at {sys.argv[4]} MiB, {peak(sys.argv[1]):.1f} MiB at {sys.argv[3]} MiB")
PY
