#!/usr/bin/env bash
# Full Scan beside PhotoRec on cards and disks made at bench time, in one run: per image, wall time, user and
# system CPU, peak RSS, bytes read (rchar: what read() returned; read_bytes: what reached the device, 0 for pages
# already cached) from bench/measure.py, the files each wrote, and Kavro's futex calls (strace -f -c, a run of its
# own, since tracing slows it). Images (sparse, under BUILD_DIR/bench_cards, deleted at the end):
#   card32_exfat   a 32 GiB exFAT card (mkfs.exfat, exfat-fuse) holding about 200 MiB of JPEG and PNG
#                  photos (ImageMagick), every other one of the first folder deleted and the second folder removed
#   fat32_4g       a 6 GiB FAT32 volume (mkfs.vfat, mtools) holding a 4 GiB - 1 byte file of random bytes and a
#                  few pictures
#   sector4k_disk  BUILD_DIR/fixtures/sector4k_disk.img when unpacked: a GPT disk of 4 KiB sectors (NTFS, FAT32,
#                  exFAT), for peak RSS on such a disk
#
#   bench/bench_fullscan_cards.sh [BUILD_DIR] [IMAGE...]
#
# Given images, it runs on those instead. BENCH_CARDS_KEEP=1 keeps the images made (and uses them on the next
# run) for before/after runs; delete BUILD_DIR/bench_cards when done. RECOVER_IMAGE names another driver to run
# (an older build's); RECOVER_IMAGE_BEFORE adds a row "before" run with the driver it names, for a before/after
# table in one run. Wants root (loop device, exfat-fuse), ImageMagick (convert), strace;
# without strace the futex column is "-". Every run starts with the image dropped from the page cache (that file
# only), so each tool reads it from the disk, the holes of a sparse image included. Wall time on a loaded machine
# is noise; CPU and rchar hold. Not part of test.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$here/build}")
shift || true
driver=${RECOVER_IMAGE:-$build/bench/recover_image}
[ -x "$driver" ] || { echo "no $driver: build first" >&2; exit 2; }
. "$here/bench/lib.sh"
work=$build/bench_cards
mkdir -p "$work"
loop=""
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  if [ "${BENCH_CARDS_KEEP:-0}" = 1 ]; then rm -rf "${work:?}/out" "${work:?}/mnt" "${work:?}"/photorec.*; else rm -rf "${work:?}"; fi
}
trap cleanup EXIT

images=("$@")
if [ ${#images[@]} -eq 0 ] && [ -f "$work/card32_exfat.img" ] && [ -f "$work/fat32_4g.img" ]; then
  images=("$work/card32_exfat.img" "$work/fat32_4g.img")
  [ -f "$build/fixtures/sector4k_disk.img" ] && images+=("$build/fixtures/sector4k_disk.img")
elif [ ${#images[@]} -eq 0 ]; then
  [ "$(id -u)" = 0 ] || { echo "making the cards wants root (loop device, exfat-fuse)" >&2; exit 2; }
  # The photos: ImageMagick plasma pictures as bases, each written many times made unique by a comment of its own
  # (a JPEG COM segment after SOI, a PNG tEXt chunk after IHDR), about 200 MiB in all; every 25th into live/.
  bases=$work/bases files=$work/files
  mkdir -p "$bases" "$files/d" "$files/live"
  for i in $(seq 1 6); do
    convert -size $((1600 + i * 160))x$((1200 + i * 120)) plasma:fractal -seed "$i" -quality $((85 + i)) "$bases/p$i.jpg"
  done
  for i in $(seq 1 3); do convert -size $((800 + i * 100))x$((600 + i * 80)) plasma:fractal -seed "$((100 + i))" "$bases/p$i.png"; done
  python3 - "$bases" "$files" <<'PY'
import os, struct, sys, zlib
bases, out = sys.argv[1:]
pics = sorted(os.path.join(bases, n) for n in os.listdir(bases))
total, i = 0, 0
while total < 200 << 20:
    path = pics[i % len(pics)]
    b = open(path, "rb").read()
    note = b"photo %d of the bench card" % i
    if path.endswith(".jpg"):
        b = b[:2] + b"\xff\xfe" + struct.pack(">H", len(note) + 2) + note + b[2:]
    else:
        chunk = b"tEXt" + b"Comment\0" + note
        b = b[:33] + struct.pack(">I", len(chunk) - 4) + chunk + struct.pack(">I", zlib.crc32(chunk)) + b[33:]
    folder = "live" if i % 25 == 0 else "d"
    open(os.path.join(out, folder, "IMG_%04d%s" % (i, os.path.splitext(path)[1])), "wb").write(b)
    total += len(b)
    i += 1
PY

  card=$work/card32_exfat.img
  make_exfat_card "$card" 32G "$work/mnt" -- "$files"/d/* "$files"/live/*
  images+=("$card")

  vol=$work/fat32_4g.img
  truncate -s 6G "$vol"
  mkfs.vfat -F 32 -n BIGFILE "$vol" >/dev/null
  export MTOOLS_SKIP_CHECK=1
  head -c $((4 * 1024 * 1024 * 1024 - 1)) /dev/urandom >"$work/big.bin"
  mcopy -i "$vol" "$work/big.bin" ::/BIG.BIN
  rm -f "$work/big.bin"
  for f in "$bases"/p*.jpg; do mcopy -i "$vol" "$f" "::/$(basename "$f")"; done
  mdel -i "$vol" ::/p2.jpg ::/p4.jpg
  images+=("$vol")
  rm -rf "$files" "$bases"

  [ -f "$build/fixtures/sector4k_disk.img" ] && images+=("$build/fixtures/sector4k_disk.img")
fi

# cold IMAGE: drops that file's pages from the page cache (written back first; no other file's), so that every
# run reads it from the disk as the first would.
cold() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fdatasync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$1"
}

# row IMAGE LABEL OUT CMD...: runs CMD, which writes its files under OUT, on the image dropped from the page cache,
# measured, and prints its row.
row() {
  local img=$1 label=$2 out=$3; shift 3
  local m
  cold "$img"
  m=$(python3 "$here/bench/measure.py" /usr/bin/time -o "$work/rss" -f '%M' "$@" 2>&1 >/dev/null | tail -n 1) || true
  eval "local $m" 2>/dev/null || { echo "$label: no figures ($m)" >&2; return; }
  printf '%-16s %-10s %6s %8s %8s %8s %9s %14s %14s\n' "$(basename "$img" .img)" "$label" \
    "$(find "$out" -type f 2>/dev/null | wc -l)" "$wall" "$user" "$sys" "$(tail -n 1 "$work/rss")" "$rchar" "${FUTEX:--}"
}

runs=("fullscan=$driver")
[ -n "${RECOVER_IMAGE_BEFORE:-}" ] && runs=("before=$RECOVER_IMAGE_BEFORE" "${runs[@]}")
printf '%-16s %-10s %6s %8s %8s %8s %9s %14s %14s\n' image run files wall_s user_s sys_s rss_kib rchar futex
for img in "${images[@]}"; do
  o=$work/out
  rm -rf "$o" && mkdir -p "$o/pr"  # PhotoRec writes only into a folder that is there
  for run in "${runs[@]}"; do
    label=${run%%=*} exe=${run#*=}
    FUTEX=-
    if command -v strace >/dev/null; then
      cold "$img"
      FUTEX=$(strace -f -c -e trace=futex -o "$work/strace.txt" "$exe" fullscan "$img" "$o/traced" >/dev/null 2>&1
        awk '$NF == "futex" {print $(NF - 2)}' "$work/strace.txt")
      rm -rf "$o/traced"
    fi
    FUTEX=$FUTEX row "$img" "$label" "$o/$label" "$exe" fullscan "$img" "$o/$label"
  done
  FUTEX=- row "$img" photorec "$o/pr" bash -c '. "$1"; run_peer photorec "$2" "$3" "$4"' _ "$here/bench/lib.sh" "$img" "$o/pr" "$work"
  rm -rf "$o"
done
