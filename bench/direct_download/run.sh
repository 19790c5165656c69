#!/usr/bin/env bash
# Builds and runs the Channels video download benchmark: the throughput of
# download_direct against `curl -o` (target: at least 0.95) at 1 GiB, and the
# peak resident memory at a quarter of that size and at the full size, which
# must not grow with the size.
# Usage: bench/direct_download/run.sh [build folder]   (QUILLET_BENCH_MIB sets the size, default 1024)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_direct_download >/dev/null
size="${QUILLET_BENCH_MIB:-1024}"
small=$((size / 4))
json="$(mktemp)"
small_json="$(mktemp)"
trap 'rm -f "$json" "$small_json"' EXIT
QUILLET_BENCH_MIB=$small "$build/bench/bench_direct_download" --benchmark_filter=BM_DirectDownload \
  --benchmark_out="$small_json" --benchmark_out_format=json >/dev/null
QUILLET_BENCH_MIB=$size "$build/bench/bench_direct_download" --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" "$small_json" "$size" "$small" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
small_runs = json.load(open(sys.argv[2]))["benchmarks"]
def median(rows, name, key="bytes_per_second"):
    rows = [r for r in rows if r["run_name"].startswith(name) and r.get("aggregate_name") == "median"]
    return rows[0][key]
curl, ours = median(runs, "BM_CurlCommand") / 1e6, median(runs, "BM_DirectDownload") / 1e6
print(f"curl -o: {curl:.0f} MB/s, direct download: {ours:.0f} MB/s, ratio {ours / curl:.3f} (target >= 0.95)")
peak = max(r["peak_rss_mib"] for r in runs if r["run_name"].startswith("BM_DirectDownload"))
small_peak = max(r["peak_rss_mib"] for r in small_runs if r["run_name"].startswith("BM_DirectDownload"))
print(f"peak RSS: {small_peak:.1f} MiB at {sys.argv[4]} MiB, {peak:.1f} MiB at {sys.argv[3]} MiB")
PY
