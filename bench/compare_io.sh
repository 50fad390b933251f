#!/usr/bin/env bash
# Runs recover_image's modes and their peers on the same images in one run and prints, per row, wall time, user
# and system CPU, and bytes read: read_bytes (what reached the device; 0 for pages already in the page cache)
# and rchar (what read() calls returned: the disk read once is about its size), from /proc/PID/io of the finished
# process before it is reaped (bench/measure.py), and the files each wrote. Rows per image:
#   undelete --by-type   vs PhotoRec (default search, whole image)
#   fullscan             vs PhotoRec
#   undelete             vs tsk_recover -e
# PhotoRec runs once per image and stands in both of its rows.
#
#   bench/compare_io.sh [BUILD_DIR] [IMAGE...]
#
# Without images it makes one at bench time: a sparse 4 GiB FAT32 volume (mkfs.vfat, mtools) holding the
# recognition fixtures' pictures and up to 40 PNGs of /usr/share's icons and documents, every other one deleted; and it adds
# BUILD_DIR/fixtures/exfat_5g.img (a 5 GiB exFAT volume, mostly never written) when unpacked, and, run as root, a
# sparse 1.5 GiB exFAT card (128 KiB clusters) holding the same pictures, some deleted and a folder removed. Wall time on a
# loaded machine is noise; CPU and rchar hold. The page cache is not dropped: read_bytes is of a first run only.
# Not part of test.sh. Peers come from Debian (sleuthkit, testdisk); a missing peer gives no row.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
. "$here/bench/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

images=("$@")
if [ ${#images[@]} -eq 0 ]; then
  img=$work/photos_fat32.img
  truncate -s 4G "$img"
  mkfs.vfat -F 32 -n PHOTOS "$img" >/dev/null
  export MTOOLS_SKIP_CHECK=1
  mmd -i "$img" ::/DCIM
  # The pictures: the recognition fixtures' and the larger PNGs the system's icon themes and documents hold.
  mapfile -t pictures < <(ls "$here"/tests/fixtures/recognition/photo.* "$here"/tests/fixtures/recognition/letter.pdf
    find /usr/share/icons /usr/share/doc -name '*.png' -size +20k 2>/dev/null | sort | head -n 40)
  n=0
  for f in "${pictures[@]}"; do
    n=$((n + 1))
    mcopy -i "$img" "$f" "::/DCIM/F${n}_$(basename "$f")"
    # Every other file deleted: the free space then holds it, as on a card whose photos were removed.
    if [ $((n % 2)) -eq 0 ]; then mdel -i "$img" "::/DCIM/F${n}_$(basename "$f")"; fi
  done
  images+=("$img")
  # A 1.5 GiB exFAT card (128 KiB clusters, sparse) with the same pictures in two folders, every other one of the
  # first deleted and the second folder removed: the free space holds them, as on a card whose photos were taken
  # off. It wants root (a loop device and exfat-fuse); without them there is no such row.
  card=$work/card_exfat.img
  if [ "$(id -u)" = 0 ] && command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null; then
    make_exfat_card "$card" 1536M "$work/mnt" -c 128K -- "${pictures[@]}"
    images+=("$card")
  fi
  [ -f "$build/fixtures/exfat_5g.img" ] && images+=("$build/fixtures/exfat_5g.img")
fi

# row IMAGE LABEL OUT CMD...: runs CMD, which writes its files under OUT, measured and prints its row.
row() {
  local img=$1 label=$2 out=$3; shift 3
  local m
  m=$(python3 "$here/bench/measure.py" "$@" 2>&1 >/dev/null | tail -n 1) || true
  eval "local $m" 2>/dev/null || { echo "$label: no figures ($m)" >&2; return; }
  printf '%-18s %-22s %6s %8s %8s %8s %14s %14s %8s\n' "$(basename "$img" .img)" "$label" \
    "$(find "$out" -type f 2>/dev/null | wc -l)" "$wall" "$user" "$sys" "$read_bytes" "$rchar" \
    "$(awk -v r="$rchar" -v s="$(stat -c %s "$img")" 'BEGIN{printf "%.2f", r / s}')"
}

printf '%-18s %-22s %6s %8s %8s %8s %14s %14s %8s\n' image run files wall_s user_s sys_s read_bytes rchar rchar/size
for img in "${images[@]}"; do
  o=$work/out; rm -rf "$o"; mkdir -p "$o/pr" "$o/tsk"  # PhotoRec writes only into a folder that is there
  row "$img" "undelete --by-type" "$o/bytype" "$driver" undelete "$img" "$o/bytype" --by-type
  row "$img" "fullscan" "$o/fullscan" "$driver" fullscan "$img" "$o/fullscan"
  row "$img" "undelete" "$o/undelete" "$driver" undelete "$img" "$o/undelete"
  if command -v photorec >/dev/null; then
    row "$img" "photorec" "$o/pr" bash -c '. "$1"; run_peer photorec "$2" "$3" "$4"' _ "$here/bench/lib.sh" "$img" "$o/pr" "$work"
  fi
  if command -v tsk_recover >/dev/null; then
    row "$img" "tsk_recover -e" "$o/tsk" bash -c '. "$1"; run_peer tsk_recover "$2" "$3" "$4"' _ "$here/bench/lib.sh" "$img" "$o/tsk" "$work"
  fi
  rm -rf "$o"
done
