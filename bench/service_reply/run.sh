#!/usr/bin/env bash
# Builds and runs the service reply benchmark: the resolver's peak memory for
# the widest replies of both services (empty objects, empty objects under
# distinct keys, zeros) at 15 MB, at the 1 MiB cap, and with exactly as many
# values as are read.
# Usage: bench/service_reply/run.sh [build folder]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_service_reply >/dev/null
for service in yuanbao channels; do
  for shape in objects members numbers; do
    for size in 15000000 1048576 most; do
      "$build/bench/bench_service_reply" "$service" "$shape" "$size" 2>/dev/null
    done
  done
done
