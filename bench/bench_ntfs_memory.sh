#!/usr/bin/env bash
# Undelete of many tiny files on a 16 GiB NTFS volume, side by side with The Sleuth Kit's tsk_recover -e in one
# run: wall time, peak RSS (/usr/bin/time -v) and bytes read (bench/measure.py) of each. The volume is made at
# bench time (mkntfs on a sparse file, filled through an ntfs-3g mount: root and FUSE), N files in folders of
# 1,000, every third one deleted; it is kept in WORK_DIR and reused by later runs of the same N.
#
#   sudo bench/bench_ntfs_memory.sh [BUILD_DIR] [WORK_DIR] [N]   (N: 500000 by default; about 5 minutes to make)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-/tmp/kavro-bench-ntfs-memory}
n=${3:-500000}
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
command -v tsk_recover >/dev/null || { echo "tsk_recover missing (apt-get install sleuthkit)" >&2; exit 2; }
mkdir -p "$work"
img=$work/ntfs16_$n.img
. "$here/bench/lib.sh"
[ -f "$img" ] || make_ntfs_many "$img" "$n" "$work/mnt"
printf '%-12s %s\n' tool "wall, CPU and bytes read; peak RSS"
for tool in kavro tsk_recover; do
  out=$work/out_$tool
  rm -rf "$out"
  if [ $tool = kavro ]; then cmd=("$driver" undelete "$img" "$out"); else mkdir -p "$out"; cmd=(tsk_recover -e "$img" "$out"); fi
  /usr/bin/time -v "$here/bench/measure.py" "${cmd[@]}" >"$work/$tool.log" 2>&1 || true
  printf '%-12s %s; %s KB\n' $tool "$(grep '^wall=' "$work/$tool.log")" \
    "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$tool.log")"
  rm -rf "$out"
done
