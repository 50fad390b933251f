#!/usr/bin/env bash
# FAT32 tree and recovery, side by side with The Sleuth Kit's tsk_recover -e, on one 2 GiB image holding the
# same 50 files copied into 40 folders (2,000 files), made with mkfs.vfat and mtools (no root needed).
#
#   bench/bench_fat32.sh [BUILD_DIR] [WORK_DIR]
#
# Prints each tool's wall time, the files it wrote and how many of them match the originals by SHA-256
# (bench/score.py --copies), and the ratio; tsk_recover runs through bench/lib.sh's run_peer. The image is kept
# in WORK_DIR (default /tmp/kavro-bench-fat32) and reused by later runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/kavro-bench-fat32}
bench=$build/bench/bench_fat32
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 2; }
command -v tsk_recover >/dev/null || { echo "tsk_recover missing (apt-get install sleuthkit)" >&2; exit 2; }
export MTOOLS_SKIP_CHECK=1
. "$here/bench/lib.sh"
mkdir -p "$work"
img=$work/fat32_2g.img
if [ ! -f "$img" ]; then
  make_fat32_2000 "$img" "$work/src"
fi
cat "$img" >/dev/null  # warm the page cache for both tools alike
# Each written file that matches one of the 50 originals counts (the image holds 40 copies of each).
count() { "$here/bench/score.py" "$1" --originals "$work/src/f01" --copies; }
rm -rf "$work/out_kavro" "$work/out_tsk" && mkdir -p "$work/out_kavro" "$work/out_tsk"
k=$(seconds "$work/kavro.log" "$bench" "$img" "$work/out_kavro")
t=$(seconds "$work/tsk.log" run_peer tsk_recover "$img" "$work/out_tsk" "$work")
read -r km _ kw <<<"$(count "$work/out_kavro")"
read -r tm _ tw <<<"$(count "$work/out_tsk")"
printf '%-12s %8s s  %5s files written  %5s byte-identical\n' kavro "$k" "$kw" "$km" tsk_recover "$t" "$tw" "$tm"
echo "kavro detail: $(cat "$work/kavro.log")"
echo "ratio tsk_recover / kavro: $(echo "scale=2; $t / $k" | bc)"
