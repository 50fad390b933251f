#!/usr/bin/env bash
# FAT32 tree and recovery, side by side with The Sleuth Kit's tsk_recover -e, on one 2 GiB image holding the
# same 50 files copied into 40 folders (2,000 files), made with mkfs.vfat and mtools (no root needed).
#
#   bench/bench_fat32.sh [BUILD_DIR] [WORK_DIR]
#
# Prints each tool's wall time, the files it wrote and how many of them match the originals by SHA-256, and the
# ratio. The image is kept in WORK_DIR (default /tmp/kavro-bench-fat32) and reused by later runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/kavro-bench-fat32}
bench=$build/bench/bench_fat32
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 2; }
command -v tsk_recover >/dev/null || { echo "tsk_recover missing (apt-get install sleuthkit)" >&2; exit 2; }
export MTOOLS_SKIP_CHECK=1
mkdir -p "$work"
img=$work/fat32_2g.img
if [ ! -f "$img" ]; then
  src=$work/src
  rm -rf "$src" && mkdir -p "$src/f01"
  # 50 files of 3 KiB to about 1.2 MiB, deterministic content.
  python3 - "$src/f01" <<'PY'
import hashlib, os, sys
for i in range(50):
    size = 3000 + (i * i * 487) % 1_200_000
    seed = hashlib.sha256(str(i).encode()).digest()
    data = (seed * (size // 32 + 1))[:size]
    with open(os.path.join(sys.argv[1], f"file_{i:02d}.bin"), "wb") as f:
        f.write(data)
PY
  for d in $(seq -w 2 40); do cp -rl "$src/f01" "$src/f$d"; done
  truncate -s 2G "$img"
  mkfs.vfat -F 32 -n BENCH "$img" >/dev/null
  mcopy -s -i "$img" "$src"/f* ::/
fi
cat "$img" >/dev/null  # warm the page cache for both tools alike

run() {  # run NAME OUTDIR CMD...: prints NAME seconds
  local name=$1 out=$2; shift 2
  rm -rf "$out" && mkdir -p "$out"
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >"$work/$name.log" 2>&1 || { echo "$name failed (see $work/$name.log)" >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
count() {  # count OUTDIR: files written, and how many match one of the 50 originals
  python3 - "$1" "$work/src/f01" <<'PY'
import hashlib, os, sys
want = {hashlib.sha256(open(os.path.join(sys.argv[2], n), "rb").read()).hexdigest() for n in os.listdir(sys.argv[2])}
written = matched = 0
for root, _, names in os.walk(sys.argv[1]):
    for n in names:
        written += 1
        matched += hashlib.sha256(open(os.path.join(root, n), "rb").read()).hexdigest() in want
print(written, matched)
PY
}
k=$(run kavro "$work/out_kavro" "$bench" "$img" "$work/out_kavro")
t=$(run tsk "$work/out_tsk" tsk_recover -e "$img" "$work/out_tsk")
read -r kw km <<<"$(count "$work/out_kavro")"
read -r tw tm <<<"$(count "$work/out_tsk")"
printf '%-12s %8s s  %5s files written  %5s byte-identical\n' kavro "$k" "$kw" "$km" tsk_recover "$t" "$tw" "$tm"
echo "kavro detail: $(cat "$work/kavro.log")"
echo "ratio tsk_recover / kavro: $(echo "scale=2; $t / $k" | bc)"
