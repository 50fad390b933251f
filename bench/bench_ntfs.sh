#!/usr/bin/env bash
# NTFS tree and recovery, side by side with The Sleuth Kit (fls -r for the tree, tsk_recover -e for the files),
# on one 2 GiB image holding 40,000 small files in 2,000 folders, a third of them deleted. The image is made with
# mkntfs and filled through an ntfs-3g mount, which needs root and FUSE; it is kept in WORK_DIR (default
# /tmp/kavro-bench-ntfs) and reused by later runs.
#
#   sudo bench/bench_ntfs.sh [BUILD_DIR] [WORK_DIR]
#
# Prints each tool's wall time, the files it wrote and how many match an original by SHA-256 (bench/score.py
# --copies against the manifest WORK_DIR/ntfs_2g.manifest, written beside the image), and the ratios; tsk_recover
# runs through bench/lib.sh's run_peer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/kavro-bench-ntfs}
bench=$build/bench/bench_ntfs
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 2; }
command -v tsk_recover >/dev/null || { echo "tsk_recover missing (apt-get install sleuthkit)" >&2; exit 2; }
mkdir -p "$work"
img=$work/ntfs_2g.img
# File i: 200 to 12,199 bytes, the SHA-256 of its number repeated.
gen='
import hashlib
def content(i):
    size = 200 + (i * 7919) % 12000
    seed = hashlib.sha256(str(i).encode()).digest()
    return (seed * (size // 32 + 1))[:size]
'
if [ ! -f "$img" ]; then
  command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null || { echo "ntfs-3g and mkntfs needed" >&2; exit 2; }
  mnt=$work/mnt
  mkdir -p "$mnt"
  truncate -s 2G "$img.tmp"
  mkntfs -Q -F -q "$img.tmp" >/dev/null 2>&1
  ntfs-3g "$img.tmp" "$mnt"
  trap 'umount "$mnt" 2>/dev/null || true' EXIT
  python3 -c "$gen"'
import os, sys
root = sys.argv[1]
for d in range(2000):
    os.mkdir(os.path.join(root, f"dir_{d:04d}"))
    for f in range(20):
        i = d * 20 + f
        open(os.path.join(root, f"dir_{d:04d}", f"file_{i:05d}.bin"), "wb").write(content(i))
os.sync()
for i in range(0, 40000, 3):  # a third deleted
    os.remove(os.path.join(root, f"dir_{i // 20:04d}", f"file_{i:05d}.bin"))
' "$mnt"
  umount "$mnt"
  trap - EXIT
  mv "$img.tmp" "$img"
fi
cat "$img" >/dev/null  # warm the page cache for every tool alike

# The fixtures' manifest format, for bench/score.py: path, live|deleted, size, sha256.
manifest=$work/ntfs_2g.manifest
[ -f "$manifest" ] || python3 -c "$gen"'
import hashlib, sys
with open(sys.argv[1], "w") as m:
    for i in range(40000):
        data = content(i)
        state = "deleted" if i % 3 == 0 else "live"
        m.write(f"dir_{i // 20:04d}/file_{i:05d}.bin\t{state}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}\n")
' "$manifest"

. "$here/bench/lib.sh"
count() { "$here/bench/score.py" "$1" "$manifest" --copies; }  # each written file matching an original counts

rm -rf "$work/out_kavro" "$work/out_tsk" && mkdir -p "$work/out_kavro" "$work/out_tsk"
k=$(seconds "$work/kavro.log" "$bench" "$img" "$work/out_kavro")
f=$(seconds "$work/fls.log" fls -r "$img")
t=$(seconds "$work/tsk.log" run_peer tsk_recover "$img" "$work/out_tsk" "$work")
read -r km _ kw <<<"$(count "$work/out_kavro")"
read -r tm _ tw <<<"$(count "$work/out_tsk")"
printf '%-24s %8s s  %6s files written  %6s byte-identical\n' \
  "kavro (tree + recovery)" "$k" "$kw" "$km" "tsk_recover -e" "$t" "$tw" "$tm"
printf '%-24s %8s s  %6s entries listed\n' "fls -r" "$f" "$(wc -l <"$work/fls.log")"
echo "kavro detail: $(cat "$work/kavro.log")"
echo "ratio tsk_recover / kavro: $(echo "scale=2; $t / $k" | bc)"
