#!/usr/bin/env bash
# Content recognition at every sector, beside PhotoRec's carving pass on the same images: 1 GiB of random bytes
# and 1 GiB of zeros. bench_detect reports the identification's own CPU time per sector; PhotoRec's figures are
# its whole run (reading included), as /usr/bin/time sees it; PhotoRec runs through bench/lib.sh's run_peer. Nothing
# is scored: neither image holds a file.
#
#   bench/bench_detect.sh [BUILD_DIR] [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((mib << 20)) /dev/urandom > "$work/random.img"
truncate -s $((mib << 20)) "$work/zeros.img"
sectors=$((mib * 2048))

"$build/bench/bench_detect" "$work/random.img" "$work/zeros.img"
for img in random zeros; do
  if command -v photorec >/dev/null 2>&1; then
    # Through bench/lib.sh's run_peer, in a shell of its own for /usr/bin/time.
    out=$( { /usr/bin/time -f "%e %U %S" bash -c '. bench/lib.sh && run_peer photorec "$1" "$2" "$3"' \
      _ "$work/$img.img" "$work/out-$img" "$work"; } 2>&1 | tail -1)
    read -r wall user sys <<<"$out"
    awk -v w="$wall" -v u="$user" -v s="$sys" -v n="$sectors" -v img="$img" 'BEGIN {
      printf "photorec %s wall_s=%.2f cpu_s=%.2f cpu_ns_per_sector=%.1f\n", img, w, u + s, (u + s) * 1e9 / n }'
    rm -rf "$work"/out-"$img"* "$work"/photorec.*
  fi
done
