#!/usr/bin/env bash
# Builds and runs the tool download benchmark and prints the throughput of
# the tools manager's download against `curl -o` (target: at least 0.95).
# Usage: bench/tools_download/run.sh [build folder]   (QUILLET_BENCH_MIB sets the size, default 500)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_tools_download >/dev/null
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$build/bench/bench_tools_download" --benchmark_out="$json" --benchmark_out_format=json
python3 - "$json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name):
    rows = [r for r in runs if r["run_name"].startswith(name) and r.get("aggregate_name") == "median"]
    return rows[0]["bytes_per_second"] / 1e6
curl, ours = median("BM_CurlCommand"), median("BM_ToolDownload")
print(f"curl -o: {curl:.0f} MB/s, tool download: {ours:.0f} MB/s, ratio {ours / curl:.3f} (target >= 0.95)")
PY
