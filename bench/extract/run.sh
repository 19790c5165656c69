#!/usr/bin/env bash
# Times the extraction of a ~150 MB ZIP member by our reader against the
# usual tools: Deflate against `unzip -p`, Deflate64 against `7zz x -so`.
# Every run writes the member to /dev/null; the best of a few runs counts.
#
#   bench/extract/run.sh [BUILD_DIR]     (default: build/dev; needs extract_bench)
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${1:-build/dev}"
bench="$build/bench/extract_bench"
if [ ! -x "$bench" ]; then
  cmake --build "$build" --target extract_bench
fi
runs="${RUNS:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The member: shared libraries of this machine, machine code much like the
# ffmpeg and deno programs the tools archives carry, cut to 150 MB.
mkdir -p "$work/stage"
# head stops reading early, which ends cat with SIGPIPE on purpose.
{ find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size +100k -print0 | sort -z \
  | xargs -0 cat 2>/dev/null || true; } | head -c 150000000 > "$work/stage/member.bin"
size=$(stat -c %s "$work/stage/member.bin")
if [ "$size" -lt 150000000 ]; then
  # Too few libraries: top up with compressible generated data.
  python3 -c "
import random, sys
r = random.Random(1)
words = [bytes(r.randbytes(r.randint(2, 12))) for _ in range(5000)]
out = sys.stdout.buffer
n = $size
while n < 150000000:
    chunk = b''.join(r.choice(words) for _ in range(20000))
    out.write(chunk); n += len(chunk)
" | head -c $((150000000 - size)) >> "$work/stage/member.bin"
fi
(cd "$work/stage" && 7zz a -bd -bso0 -tzip -mm=Deflate "$work/deflate.zip" member.bin)
(cd "$work/stage" && 7zz a -bd -bso0 -tzip -mm=Deflate64 "$work/deflate64.zip" member.bin)
expected=$(sha256sum < "$work/stage/member.bin")
for zip in deflate deflate64; do
  got=$("$bench" "$work/$zip.zip" member.bin | sha256sum)
  [ "$got" = "$expected" ] || { echo "$zip: our output differs from the member" >&2; exit 1; }
done

# Best wall time of $runs runs, in nanoseconds.
best() {
  local best_ns="" t start
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" > /dev/null
    t=$(( $(date +%s%N) - start ))
    if [ -z "$best_ns" ] || [ "$t" -lt "$best_ns" ]; then best_ns=$t; fi
  done
  echo "$best_ns"
}

ours_deflate=$(best "$bench" "$work/deflate.zip" member.bin)
unzip_deflate=$(best unzip -p "$work/deflate.zip" member.bin)
ours_deflate64=$(best "$bench" "$work/deflate64.zip" member.bin)
sevenzip_deflate64=$(best 7zz x -so "$work/deflate64.zip" member.bin)

report() {
  awk -v name="$1" -v ours="$2" -v peer="$3" -v theirs="$4" -v target="$5" -v size="$size" 'BEGIN {
    printf "%-10s ours %6.1f MB/s   %-6s %6.1f MB/s   ratio %.2f (target >= %s)\n",
      name, size / ours * 1000, peer, size / theirs * 1000, theirs / ours, target }'
}
echo "member: $size bytes; best of $runs runs"
report Deflate "$ours_deflate" unzip "$unzip_deflate" 1.0
report Deflate64 "$ours_deflate64" 7zz "$sevenzip_deflate64" 0.9
