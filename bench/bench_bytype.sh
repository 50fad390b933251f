#!/usr/bin/env bash
# Runs `recover_image undelete --by-type` beside PhotoRec (its default search over the whole image) on the same
# images in one run and prints, per image and tool, the files written, wall time, user and system CPU and rchar
# (what read() calls returned, from /proc/PID/io: bench/measure.py), and Kavro's wall time as a share of PhotoRec's.
#
#   bench/bench_bytype.sh [BUILD_DIR] [IMAGE...]
#
# Without images it takes the deleted-file volumes the build unpacks into BUILD_DIR/fixtures (FAT32, exFAT, NTFS,
# the carving and overwritten ones). BYTYPE_BIG=1 adds, run as root, a sparse 7 GiB exFAT volume made at bench time
# (mkfs.exfat, exfat-fuse) that holds a deleted 4.5 GiB MP4 beside a few deleted
# photos; it lies under BUILD_DIR and is deleted at the end (BYTYPE_KEEP=1 keeps it for the next run, which
# takes it as it is). REPEAT=N runs each tool N times and keeps the fastest
# wall time. Wall time on a loaded machine is noise; CPU and rchar hold. Not part of test.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
shift || true
driver=$build/bench/recover_image
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
. "$here/bench/lib.sh"
work=$(mktemp -d "$build/bench_bytype.XXXXXX")
big=
cleanup() {
  if [ -n "$big" ] && mountpoint -q "$work/mnt" 2>/dev/null; then umount "$work/mnt" || true; fi
  rm -rf "$work"
  if [ -n "$big" ] && [ "${BYTYPE_KEEP:-0}" != 1 ]; then rm -f "$big"; fi
}
trap cleanup EXIT

images=("$@")
if [ ${#images[@]} -eq 0 ]; then
  for name in fat32 fat32_card fat32_cand fat32_4k preview_fat32 exfat exfat_b64k carve_exfat carve_fat32 \
    carve_ntfs ntfs ntfs_streams overwritten_exfat overwritten_fat32 overwritten_ntfs taken_twice_exfat \
    taken_twice_ntfs; do
    [ -f "$build/fixtures/$name.img" ] && images+=("$build/fixtures/$name.img")
  done
fi

if [ "${BYTYPE_BIG:-0}" = 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "BYTYPE_BIG wants root (a loop device and exfat-fuse)" >&2; exit 2; }
  big=$build/bench_bytype_exfat_big.img
  if [ ! -f "$big" ]; then
    mount_exfat_card "$big" 7G "$work/mnt"
    mkdir -p "$work/mnt/DCIM"
    n=0
    for f in "$here"/tests/fixtures/recognition/photo.*; do
      n=$((n + 1))
      cp "$f" "$work/mnt/DCIM/P${n}_$(basename "$f")"
    done
    # The large file: a camera's long video, one MP4 in one run: the recognition fixture's ftyp box, an mdat box of
    # 4.5 GiB (a 64-bit size) of bytes that compress badly and start no file of their own, then its moov box.
    python3 - "$here/tests/fixtures/recognition/clip.mp4" "$work/mnt/DCIM/BIG.MP4" <<'EOF'
import hashlib, struct, sys
clip = open(sys.argv[1], "rb").read()
ftyp, moov = clip[:36], clip[1880:]
block = b"".join(hashlib.sha256(i.to_bytes(4, "little")).digest() for i in range(1 << 15))  # 1 MiB
count = 4608
with open(sys.argv[2], "wb") as f:
    f.write(ftyp + struct.pack(">I4sQ", 1, b"mdat", 16 + count * len(block)))
    for _ in range(count):
        f.write(block)
    f.write(moov)
EOF
    sync
    rm -f "$work/mnt/DCIM/BIG.MP4" "$work/mnt/DCIM/P1_"*
    unmount_exfat_card "$work/mnt"
  fi
  images+=("$big")
fi

# measure CMD...: the fastest of REPEAT runs, as "wall=... user=... sys=... read_bytes=... rchar=...".
measure() {
  local best= m w
  for _ in $(seq "${REPEAT:-1}"); do
    m=$(python3 "$here/bench/measure.py" "$@" 2>&1 >/dev/null | tail -n 1) || true
    w=$(sed -n 's/^wall=\([0-9.]*\).*/\1/p' <<<"$m")
    [ -n "$w" ] || continue
    if [ -z "$best" ] || awk -v a="$w" -v b="$(sed -n 's/^wall=\([0-9.]*\).*/\1/p' <<<"$best")" 'BEGIN{exit !(a < b)}'; then
      best=$m
    fi
  done
  echo "$best"
}

printf '%-20s %-10s %6s %8s %8s %8s %14s %7s\n' image run files wall_s user_s sys_s rchar k/pr
for img in "${images[@]}"; do
  o=$work/out
  rm -rf "$o"
  mkdir -p "$o"
  mk=$(measure bash -c 'rm -rf "$2"; "$1" undelete "$3" "$2" --by-type' _ "$driver" "$o/kavro" "$img")
  kfiles=$(find "$o/kavro" -type f 2>/dev/null | wc -l)
  rm -rf "$o/kavro"
  mp=$(measure bash -c 'rm -rf "$2"; mkdir -p "$2"; . "$1"; run_peer photorec "$3" "$2" "$4"' _ "$here/bench/lib.sh" \
    "$o/pr" "$img" "$work")
  pfiles=$(find "$o/pr" -type f 2>/dev/null | wc -l)
  rm -rf "$o" "$work"/photorec.*
  eval "$(sed 's/\([a-z_]*\)=/k_\1=/g' <<<"$mk")"
  eval "$(sed 's/\([a-z_]*\)=/p_\1=/g' <<<"$mp")"
  name=$(basename "$img" .img)
  printf '%-20s %-10s %6s %8s %8s %8s %14s %7s\n' "$name" kavro "$kfiles" "$k_wall" "$k_user" "$k_sys" "$k_rchar" \
    "$(awk -v a="$k_wall" -v b="$p_wall" 'BEGIN{printf "%.2f", (b > 0 ? a / b : 0)}')"
  printf '%-20s %-10s %6s %8s %8s %8s %14s\n' "$name" photorec "$pfiles" "$p_wall" "$p_user" "$p_sys" "$p_rchar"
done
