#!/usr/bin/env bash
# Plain undelete, side by side with The Sleuth Kit's tsk_recover -e in one run, on two images:
#   fat32_2g   a sparse 2 GiB FAT32 volume made at bench time (mkfs.vfat -F 32, mtools): 50 files of 3 KiB to
#              1.2 MiB copied into 40 folders (2,000 files), then five files and one folder deleted;
#   big_disk   BUILD_DIR/fixtures/big_disk.img (12 GiB sparse MBR disk: NTFS, FAT32, exFAT), when unpacked.
# Each row is one measured run (bench/measure.py): wall, user and system CPU, read_bytes and rchar from
# /proc/PID/io, and the files written. The page cache is warm (the image read once before); run as root, every
# run is repeated with the page cache dropped first (echo 3 > /proc/sys/vm/drop_caches).
#
#   bench/bench_undelete_fat32.sh [BUILD_DIR] [RUNS]
#
# RUNS (default 3) rounds, each running every tool on every image in turn. BEFORE=/path/to/recover_image adds a
# "kavro-before" row per run (an older build of the driver, for before/after figures in the same run). The
# images and outputs live in BUILD_DIR/bench-undelete; the 2 GiB image is kept and reused. Not part of test.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-3}
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
command -v tsk_recover >/dev/null || { echo "tsk_recover missing (apt-get install sleuthkit)" >&2; exit 2; }
. "$here/bench/lib.sh"
export MTOOLS_SKIP_CHECK=1
work=$build/bench-undelete
mkdir -p "$work"

img=$work/fat32_2g.img
if [ ! -f "$img" ]; then
  src=$work/src
  make_fat32_2000 "$img.part" "$src"
  for f in 03 11 27 38 49; do mdel -i "$img.part" "::/f07/file_$f.bin"; done
  mdeltree -i "$img.part" ::/f23
  mv "$img.part" "$img"
  rm -rf "$src"
fi
images=("$img")
[ -f "$build/fixtures/big_disk.img" ] && images+=("$build/fixtures/big_disk.img")

tools=(kavro tsk_recover)
[ -n "${BEFORE:-}" ] && tools=(kavro-before "${tools[@]}")
caches=(warm)
[ "$(id -u)" = 0 ] && [ -w /proc/sys/vm/drop_caches ] && caches+=(dropped)

# one TOOL IMG CACHE: one measured run; prints its row.
one() {
  local tool=$1 image=$2 cache=$3 out=$work/out m files
  rm -rf "$out" && mkdir -p "$out"
  if [ "$cache" = dropped ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  else
    cat "$image" >/dev/null
  fi
  case $tool in
    kavro) m=$(python3 "$here/bench/measure.py" "$driver" undelete "$image" "$out" 2>&1 >/dev/null | tail -1) || true ;;
    kavro-before) m=$(python3 "$here/bench/measure.py" "$BEFORE" undelete "$image" "$out" 2>&1 >/dev/null | tail -1) || true ;;
    tsk_recover)
      m=$(python3 "$here/bench/measure.py" bash -c '. "$1"; run_peer tsk_recover "$2" "$3" "$4"' _ \
        "$here/bench/lib.sh" "$image" "$out" "$work" 2>&1 >/dev/null | tail -1) || true ;;
  esac
  files=$(find "$out" -type f | wc -l)
  printf '%-10s %-8s %-13s %s files=%s\n' "$(basename "$image" .img)" "$cache" "$tool" "$m" "$files"
}

for r in $(seq "$runs"); do
  echo "# round $r"
  for image in "${images[@]}"; do
    for cache in "${caches[@]}"; do
      for tool in "${tools[@]}"; do one "$tool" "$image" "$cache"; done
    done
  done
done
rm -rf "$work/out"
